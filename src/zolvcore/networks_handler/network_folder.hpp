// The folder of one network, which is named after its identifier. Safe on any thread.
#pragma once

#include <string_view>

#include "base/files.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::networks_handler {

inline constexpr std::string_view control_port_file_name = "control.port";
inline constexpr std::string_view network_port_file_name = "network.port";
/// Written by the agent: the names of the keys that the daemon may hold, and the onion services that it may hold for
/// each service tenant.
inline constexpr std::string_view held_keys_file_name = "held_keys.json";
inline constexpr std::string_view onion_services_file_name = "onion_services.json";

struct NetworkFolder {
    Path path;

    // Written by the agent.
    Path rc_file() const { return path / "zolvane.rc"; }
    Path secrets() const { return path / "secrets"; }

    // Written by the daemon.
    Path data() const { return path / "data"; }
    Path cookie_file() const { return secrets() / "control_auth_cookie"; }
    Path control_port_file() const { return path / control_port_file_name; }
    Path network_port_file() const { return path / network_port_file_name; }
};

/// Where the folder of a valid identifier is, or would be.
Result<NetworkFolder> validated_network_folder(std::string_view identifier);

}  // namespace zolvcore::networks_handler
