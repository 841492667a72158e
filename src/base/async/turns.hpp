// At most so many tasks at once at something, such as the long messages that a server holds. Safe on any thread.
#pragma once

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

    /// Waits for a free turn. The turns stay alive while it waits.
    static Task<Turn> take(std::shared_ptr<Turns> self);

private:
    bool try_take();
    void give_back();

    const std::size_t count_;
    std::mutex mutex_;
    std::size_t taken_ = 0;
    Condition changed_;
};

}  // namespace base
