// The mark that the keys of one synchronisation share, by which a daemon tells them from older ones.
#pragma once

#include "zolvcore/prelude.hpp"

namespace zolvcore::network::protocol::control_commands {

/// Random, and never 0.
Result<std::int64_t> draw_sync_flag();
/// Random, from 1 to 2^63 - 1: for private keys, and for whatever a resynchronisation loads.
Result<std::int64_t> draw_positive_sync_flag();

}  // namespace zolvcore::network::protocol::control_commands
