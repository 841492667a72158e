#include "base/async/turns.hpp"

#include <algorithm>

#include "base/at_end.hpp"

namespace base {

Task<Turns::Turn> Turns::take(std::shared_ptr<Turns> self) {
    auto waiter = std::make_shared<Waiter>();
    {
        const std::lock_guard lock{self->mutex_};
        if (self->taken_ < self->count_) {
            ++self->taken_;
            co_return self->turn_of(self);
        }
        self->waiting_.push_back(waiter);
    }
    // However the wait ends, cut short too, the waiter leaves the queue: with the turn, or passing it on.
    bool kept = false;
    const AtEnd leaving{[&] {
        if (!kept) self->leave(waiter);
    }};
    co_await waiter->changed.wait_until([&] {
        const std::lock_guard lock{self->mutex_};
        return waiter->granted;
    });
    kept = true;
    co_return self->turn_of(self);
}

Turns::Turn Turns::turn_of(std::shared_ptr<Turns> self) {
    Turns* const turns = self.get();
    return Turn{std::shared_ptr<void>(turns, [self = std::move(self)](void*) { self->give_back(); })};
}

void Turns::give_back() {
    std::shared_ptr<Waiter> next;
    {
        const std::lock_guard lock{mutex_};
        if (waiting_.empty()) {
            --taken_;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
        next->granted = true;
    }
    next->changed.notify_all();
}

void Turns::leave(const std::shared_ptr<Waiter>& waiter) {
    {
        const std::lock_guard lock{mutex_};
        if (!waiter->granted) {
            std::erase(waiting_, waiter);
            return;
        }
    }
    give_back();
}

}  // namespace base
