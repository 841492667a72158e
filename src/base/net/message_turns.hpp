// How many long messages the clients of one server may have it hold at once, whoever sends them.
//
// A message may grow to `free_size` bytes on its own. Past that, its reading stops until it has one of the turns, which
// it keeps until its receiver has done with it: parsed, answered and dropped. Safe on any thread.
#pragma once

#include <memory>
#include <mutex>

#include "base/async/condition.hpp"

namespace base {

class MessageTurns {
public:
    /// Gives its turn back when the last copy goes.
    class Turn {
    public:
        Turn() = default;
        explicit operator bool() const { return hold_ != nullptr; }

    private:
        friend MessageTurns;
        explicit Turn(std::shared_ptr<void> hold) : hold_(std::move(hold)) {}
        std::shared_ptr<void> hold_;
    };

    MessageTurns(std::size_t turns, std::size_t free_size) : turns_(turns), free_size_(free_size) {}

    /// Waits for a free turn.
    static Task<Turn> take(std::shared_ptr<MessageTurns> self);

    std::size_t free_size() const { return free_size_; }

private:
    bool try_take();
    void give_back();

    const std::size_t turns_;
    const std::size_t free_size_;
    std::mutex mutex_;
    std::size_t taken_ = 0;
    Condition changed_;
};

}  // namespace base
