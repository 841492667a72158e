// At most so many tasks at once at something, such as the long messages that a server holds. Safe on any thread.
#pragma once

#include <deque>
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
    static Task<Turn> take(std::shared_ptr<Turns> self);

private:
    /// A turn given back goes straight to the first who waits, and wakes only them: however many wait, a turn costs
    /// one wake-up.
    struct Waiter {
        /// Under the turns' lock.
        bool granted = false;
        Condition changed;
    };

    Turn turn_of(std::shared_ptr<Turns> self);
    void give_back();
    /// For a waiter that stops waiting: a turn granted to it meanwhile goes on to the next.
    void leave(const std::shared_ptr<Waiter>& waiter);

    const std::size_t count_;
    std::mutex mutex_;
    /// Counting those granted to waiters that have not woken yet.
    std::size_t taken_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace base
