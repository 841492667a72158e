// How many long messages the clients of one server may have it hold at once, whoever sends them.
//
// A message may grow to `free_size` bytes on its own. Past that, its reading stops until it has one of the turns, which
// it keeps until its receiver has done with it: parsed, answered and dropped. From taking its turn, the rest of the
// message must arrive within `time_limit`, or a client that stops sending would keep the turn for ever. Safe on any
// thread.
#pragma once

#include <memory>

#include "base/async/turns.hpp"

namespace base {

class MessageTurns {
public:
    using Turn = Turns::Turn;

    MessageTurns(std::size_t turns, std::size_t free_size, Duration time_limit)
        : turns_(std::make_shared<Turns>(turns)), free_size_(free_size), time_limit_(time_limit) {}

    /// Waits for a free turn.
    Task<Turn> take() const { return Turns::take(turns_); }

    std::size_t free_size() const { return free_size_; }
    Duration time_limit() const { return time_limit_; }

private:
    const std::shared_ptr<Turns> turns_;
    const std::size_t free_size_;
    const Duration time_limit_;
};

}  // namespace base
