// The TUN interface "ZolvanePool", 44.10.0.1/8. It exists, with its routes, as long as its descriptor is open.
#pragma once

#include "base/unique_fd.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::routing::interface {

/// A blocking descriptor that carries one bare IP packet in each read and write. Tries until it succeeds.
Task<UniqueFd> bring_up_interface();

}  // namespace zolvcore::routing::interface
