// How many long messages the clients of one server may have it hold at once, whoever sends them.
//
// A message may grow to `free_size` bytes on its own. Past that, its reading stops until it has one of the turns, which
// it keeps until its receiver has done with it: parsed, answered and dropped. From taking its turn, the rest of the
// message must arrive within `time_limit`, or a client that stops sending would keep the turn for ever. Safe on any
// thread.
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

    MessageTurns(std::size_t turns, std::size_t free_size, Duration time_limit)
        : turns_(turns), free_size_(free_size), time_limit_(time_limit) {}

    /// Waits for a free turn.
    static Task<Turn> take(std::shared_ptr<MessageTurns> self);

    std::size_t free_size() const { return free_size_; }
    Duration time_limit() const { return time_limit_; }

private:
    bool try_take();
    void give_back();

    const std::size_t turns_;
    const std::size_t free_size_;
    const Duration time_limit_;
    std::mutex mutex_;
    std::size_t taken_ = 0;
    Condition changed_;
};

}  // namespace base
