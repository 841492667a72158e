#include "base/async/turns.hpp"

namespace base {

Task<Turns::Turn> Turns::take(std::shared_ptr<Turns> self) {
    co_await self->changed_.wait_until([&] { return self->try_take(); });
    Turns* const turns = self.get();
    co_return Turn{std::shared_ptr<void>(turns, [self = std::move(self)](void*) { self->give_back(); })};
}

bool Turns::try_take() {
    const std::lock_guard lock{mutex_};
    if (taken_ >= count_) return false;
    ++taken_;
    return true;
}

void Turns::give_back() {
    {
        const std::lock_guard lock{mutex_};
        --taken_;
    }
    changed_.notify_all();
}

}  // namespace base
