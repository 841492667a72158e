// The tenants of one network, as a resynchronisation sees them: copies, so that no access is held while it works.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "user_agent/prelude.hpp"
#include "zolvcore/config/config.hpp"
#include "zolvcore/network/protocol/control_commands/onion_machine.hpp"

namespace user_agent::event_handler::control {

struct TenantView {
    std::string name;
    /// One of these two, by the tenant's type.
    std::optional<std::string> username;
    std::optional<config::ServiceTenantData> service;

    /// Null unless it is running. One that has been stopped still holds what its last attempt learnt.
    ConnectionHandle connection;
    /// The rest is of that connection's present attempt.
    bool connected = false;
    bool synchronised = false;
    std::optional<std::string> organisation_id;
    /// A service tenant as its onion machine sees it, with `authenticated` as `connected` here, for the login's
    /// decisions (onion_machine.hpp).
    network::protocol::control_commands::OnionTenantView onion;
};

Task<std::vector<TenantView>> view_tenants(std::string network, config::TenantType type);

}  // namespace user_agent::event_handler::control
