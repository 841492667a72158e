// Host routes into the TUN interface, set with the `ip` command. For the agent strand only.
#pragma once

#include <set>

#include "base/net/address.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::routing::interface {

/// Remembers the routes that it has added, and deletes no others. They go with the interface when the process ends.
class HostRoutes {
public:
    /// Adds and deletes routes until exactly these addresses have one. A failure is logged and holds up no other
    /// route; an address that could not get its route is tried again by the next call. Calls must not overlap.
    Task<> set(std::set<Ipv4> wanted);

private:
    std::set<Ipv4> installed_;
};

}  // namespace zolvcore::routing::interface
