// The folder of one network, which is named after its identifier. Safe on any thread.
#pragma once

#include <string_view>

#include "base/files.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::networks_handler {

inline constexpr std::string_view control_port_file_name = "control.port";
inline constexpr std::string_view network_port_file_name = "network.port";

struct NetworkFolder {
    Path path;

    // Written by the agent.
    Path rc_file() const { return path / "zolvane.rc"; }
    Path secrets() const { return path / "secrets"; }
    /// The names of the keys that the daemon may hold.
    Path held_keys_file() const { return path / "held_keys.json"; }

    // Written by the daemon.
    Path data() const { return path / "data"; }
    Path cookie_file() const { return secrets() / "control_auth_cookie"; }
    Path control_port_file() const { return path / control_port_file_name; }
    Path network_port_file() const { return path / network_port_file_name; }
};

/// Where the folder of a valid identifier is, or would be.
Result<NetworkFolder> validated_network_folder(std::string_view identifier);

}  // namespace zolvcore::networks_handler
