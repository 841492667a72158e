// Tells whether a TCP endpoint accepts connections. Nothing is written to it.
#pragma once

#include <string>

#include "zolvcore/prelude.hpp"

namespace zolvcore::network::protocol::tcp_reachability {

/// Makes up to four attempts of one second each. True at the first that succeeds; false when all have failed or
/// `limit` has passed. The probe's connection is closed in every case.
Task<bool> probe_tcp_reachability(std::string host, std::uint16_t port, Duration limit);

}  // namespace zolvcore::network::protocol::tcp_reachability
