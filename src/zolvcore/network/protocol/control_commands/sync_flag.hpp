// The mark that the keys of one synchronisation share, by which a daemon tells them from older ones.
//
// Flags are drawn in sequence from a random start, so that the command queue can tell whether a flag was drawn after a
// command was queued: a withdrawal that spares it withdraws at least as much as one queued before its draw.
#pragma once

#include <cstdint>
#include <optional>

#include "zolvcore/prelude.hpp"

namespace zolvcore::network::protocol::control_commands {

class SyncFlags {
public:
    /// From 1 to 2^63 - 1; the first one at random.
    Result<std::int64_t> draw();
    /// How many were drawn before it, for a flag that was drawn here.
    std::optional<std::uint64_t> index_of(std::int64_t flag) const;
    std::uint64_t draws() const { return draws_; }

private:
    std::uint64_t start_ = 0;
    std::uint64_t draws_ = 0;
};

/// The agent's own.
SyncFlags& sync_flags();

/// Never 0.
Result<std::int64_t> draw_sync_flag();
/// From 1 to 2^63 - 1: for private keys, and for whatever a resynchronisation loads.
Result<std::int64_t> draw_positive_sync_flag();

}  // namespace zolvcore::network::protocol::control_commands
