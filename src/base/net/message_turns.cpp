/*
 * Counts turns under a mutex; a turn is a shared pointer whose deleter gives it back and wakes the
 * waiters.
 */
#include "base/net/message_turns.hpp"

namespace base {

Task<MessageTurns::Turn> MessageTurns::take(std::shared_ptr<MessageTurns> self) {
    co_await self->changed_.wait_until([&] { return self->try_take(); });
    // Fetched first, since the lambda moves `self` away in the same expression.
    MessageTurns* const turns = self.get();
    co_return Turn{std::shared_ptr<void>(turns, [self = std::move(self)](void*) { self->give_back(); })};
}

bool MessageTurns::try_take() {
    const std::lock_guard lock{mutex_};
    if (taken_ >= turns_) return false;
    ++taken_;
    return true;
}

void MessageTurns::give_back() {
    {
        const std::lock_guard lock{mutex_};
        --taken_;
    }
    changed_.notify_all();
}

}  // namespace base
