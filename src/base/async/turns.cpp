#include "base/async/turns.hpp"

#include <algorithm>

#include "base/at_end.hpp"

namespace base {

Task<Turns::Turn> Turns::take(std::shared_ptr<Turns> self, std::uint64_t key) {
    auto waiter = std::make_shared<Waiter>();
    {
        const std::lock_guard lock{self->mutex_};
        if (self->taken_ < self->count_ && self->rotation_.empty()) {
            ++self->taken_;
            co_return self->turn_of(self);
        }
        auto& rotation = self->rotation_;
        auto place = std::ranges::find(rotation, key, &Key::key);
        // A key that was not waiting goes first, ahead of those that have had turns while they waited.
        if (place == rotation.end()) place = rotation.insert(rotation.begin(), Key{key, {}});
        place->waiters.push_back(waiter);
    }
    // However the wait ends, cut short too, the waiter leaves the queue: with the turn, or passing it on.
    bool kept = false;
    const AtEnd leaving{[&] {
        if (!kept) self->leave(key, waiter);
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
        if (rotation_.empty()) {
            --taken_;
            return;
        }
        Key& first = rotation_.front();
        next = std::move(first.waiters.front());
        first.waiters.pop_front();
        next->granted = true;
        if (first.waiters.empty()) {
            rotation_.pop_front();
        } else {
            rotation_.splice(rotation_.end(), rotation_, rotation_.begin());
        }
    }
    next->changed.notify_all();
}

void Turns::leave(std::uint64_t key, const std::shared_ptr<Waiter>& waiter) {
    {
        const std::lock_guard lock{mutex_};
        if (!waiter->granted) {
            const auto place = std::ranges::find(rotation_, key, &Key::key);
            std::erase(place->waiters, waiter);
            if (place->waiters.empty()) rotation_.erase(place);
            return;
        }
    }
    give_back();
}

}  // namespace base
