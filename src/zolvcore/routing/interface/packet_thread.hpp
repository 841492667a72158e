// The thread that joins the TUN device to the relay: one read and one write for each forwarded packet.
//
// It waits for nothing but the device. What needs the agent's state, which is only the wording of two log records, it
// hands to the agent strand.
#pragma once

#include "base/unique_fd.hpp"
#include "zolvcore/routing/gateway_ports.hpp"
#include "zolvcore/service/directory.hpp"

namespace zolvcore::routing::interface {

/// Returns only when the device can no longer be read.
void routing_thread(UniqueFd device, std::shared_ptr<const service::Directory> directory,
                    std::shared_ptr<const GatewayPorts> ports);

}  // namespace zolvcore::routing::interface
