// At most so many tasks at once at something, such as the long messages that a server holds. Those that wait for a turn
// have it in the order in which they came; or, when they say whose they are, by key in rotation: each key that waits
// has one turn in each round, however many tasks of another key wait too, and a key that begins to wait comes first in
// the next round. So a key with many waiting holds up another key only by the tasks under way, and a key that waits
// alone takes every free turn. Safe on any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "base/async/condition.hpp"

namespace base {

class Turns {
public:
    /// Gives its turn back when the last copy goes, and keeps the turns alive until then.
    class Turn {
    public:
        Turn() = default;
        /// Also the turn of something other than `Turns`, such as a charge to a budget: whatever `hold`'s deleter
        /// gives back.
        explicit Turn(std::shared_ptr<void> hold) : hold_(std::move(hold)) {}
        explicit operator bool() const { return hold_ != nullptr; }

    private:
        std::shared_ptr<void> hold_;
    };

    explicit Turns(std::size_t count) : count_(count) {}

    /// Waits for a free turn, after those who came first. The turns stay alive while it waits.
    static Task<Turn> take(std::shared_ptr<Turns> self) { return take(std::move(self), 0); }
    /// Waits for a free turn in the key's place in the rotation, after the key's earlier waiters.
    static Task<Turn> take(std::shared_ptr<Turns> self, std::uint64_t key);

private:
    /// A turn given back goes straight to the first waiter of the key whose round it is, and wakes only them: however
    /// many wait, a turn costs one wake-up.
    struct Waiter {
        /// Under the turns' lock.
        bool granted = false;
        Condition changed;
    };
    struct Key {
        std::uint64_t key;
        std::deque<std::shared_ptr<Waiter>> waiters;
    };

    Turn turn_of(std::shared_ptr<Turns> self);
    /// To the first waiter of the first key, which then goes to the end of the rotation.
    void give_back();
    /// For a waiter that stops waiting: a turn granted to it meanwhile goes on to the next.
    void leave(std::uint64_t key, const std::shared_ptr<Waiter>& waiter);

    const std::size_t count_;
    std::mutex mutex_;
    /// Counting those granted to waiters that have not woken yet.
    std::size_t taken_ = 0;
    /// The keys that wait, in the order of their next turns; none without a waiter.
    std::list<Key> rotation_;
};

}  // namespace base
