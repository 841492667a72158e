// What a message that grows long must take before it may go on arriving, and how long any message may take to arrive.
//
// A message may grow to `free_size` bytes of payload on its own (the frames' headers do not count). Past that, its
// reading stops until it has a turn, which it keeps until its receiver has done with it. A turn may be one of a few
// that all clients of a server share, or a charge to a budget of the client's own user. Every message must arrive at
// `pace` from its first byte, the time spent waiting for its turn not counted: whole, or so many bytes further, within
// so long. Else a client that stops sending, or never ends its message, would keep what it holds for ever. Safe on any
// thread.
#pragma once

#include <functional>
#include <memory>

#include "base/async/turns.hpp"
#include "base/net/pace.hpp"

namespace base {

class MessageTurns {
public:
    using Turn = Turns::Turn;
    using Taker = std::function<Task<Turn>()>;

    /// So many turns, for all clients that share these.
    MessageTurns(std::size_t turns, std::size_t free_size, Pace pace)
        : MessageTurns([turns = std::make_shared<Turns>(turns)] { return Turns::take(turns); }, free_size, pace) {}
    /// Turns that `take` hands out, such as charges to the budget of one client's user.
    MessageTurns(Taker take, std::size_t free_size, Pace pace)
        : take_(std::move(take)), free_size_(free_size), pace_(pace) {}

    /// Waits for a turn.
    Task<Turn> take() const { return take_(); }

    std::size_t free_size() const { return free_size_; }
    const Pace& pace() const { return pace_; }

private:
    const Taker take_;
    const std::size_t free_size_;
    const Pace pace_;
};

}  // namespace base
