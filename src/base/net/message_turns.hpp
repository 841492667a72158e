// What a message that grows long must take before it may go on arriving, and how long any message may take to arrive.
//
// A message may grow to `free_size` bytes of payload on its own (the frames' headers do not count). Past that, its
// reading stops until it has a turn, which it keeps until its receiver has done with it. A turn may be one of a few
// that all clients of a server share, or a charge to a budget of the client's own user. Every message must arrive whole
// within `time_limit` of its first byte, or of taking its turn if it needed one, or a client that stops sending, or
// never ends its message, would keep what it holds for ever. Safe on any thread.
#pragma once

#include <functional>
#include <memory>

#include "base/async/turns.hpp"

namespace base {

class MessageTurns {
public:
    using Turn = Turns::Turn;
    using Taker = std::function<Task<Turn>()>;

    /// So many turns, for all clients that share these.
    MessageTurns(std::size_t turns, std::size_t free_size, Duration time_limit)
        : MessageTurns([turns = std::make_shared<Turns>(turns)] { return Turns::take(turns); }, free_size, time_limit) {
    }
    /// Turns that `take` hands out, such as charges to the budget of one client's user.
    MessageTurns(Taker take, std::size_t free_size, Duration time_limit)
        : take_(std::move(take)), free_size_(free_size), time_limit_(time_limit) {}

    /// Waits for a turn.
    Task<Turn> take() const { return take_(); }

    std::size_t free_size() const { return free_size_; }
    Duration time_limit() const { return time_limit_; }

private:
    const Taker take_;
    const std::size_t free_size_;
    const Duration time_limit_;
};

}  // namespace base
