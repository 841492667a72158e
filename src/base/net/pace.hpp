// How slow a peer may be and still be waited for: a message arriving, or what the peer is sent, must move on by at
// least so many bytes within so long, or be done. A steady slow peer gets and gives any message; one that trickles, or
// stops, is cut within the time of the last step it made. No I/O: the caller says where the bytes have got to.
#pragma once

#include <cstdint>
#include <limits>

#include "base/async/task.hpp"

namespace base {

struct Pace {
    Duration within;
    /// What the peer must take or give within that time, unless it is done first. Unbounded, the whole of what is
    /// under way must be done within it.
    std::size_t least = std::numeric_limits<std::size_t>::max();

    bool is_whole() const { return least == std::numeric_limits<std::size_t>::max(); }
};

/// Runs from the start of something that the peer must take or give, and moves on with each step of `least` bytes.
class ProgressClock {
public:
    ProgressClock(Pace pace, Instant now, std::uint64_t position) : pace_(pace), since_(now), mark_(position) {}

    /// Where the bytes have got to by `now`; a position short of the next step changes nothing. Ask before `is_past`,
    /// since the bytes may have come since the last asking.
    void advance(Instant now, std::uint64_t position) {
        if (position < mark_ || position - mark_ < pace_.least) return;
        since_ = now;
        mark_ = position;
    }

    Instant deadline() const { return since_ + pace_.within; }
    bool is_past(Instant now) const { return now >= deadline(); }

private:
    Pace pace_;
    Instant since_;
    std::uint64_t mark_;
};

}  // namespace base
