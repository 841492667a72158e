// What the transport publishes on the event bus.
#pragma once

#include <optional>
#include <string>

#include "zolvcore/network/protocol/transport/transport_event.hpp"

namespace zolvcore::network::protocol::transport {

/// The end of an enrolment. With neither a bundle nor an error, the manager refused without saying why.
struct InitTokenResult {
    std::uint64_t enrolment_id = 0;  ///< That of the transport's `InitTokenEnrolment`.
    std::optional<CertificateBundle> bundle;
    std::optional<std::string> error;
};

/// The manager has changed or withdrawn the smart-switch checks in a tenant's record; its file is still as it was.
struct SmartSwitchTenantDataChanged {
    TenantHandle tenant;
    bool has_smart_switch_data = false;
};

/// The manager wants a published service moved to another address, or deactivated.
struct ServiceReconfigurationEvent {
    std::string tenant_id;  ///< The tenant's name.
    std::uint16_t virtual_port = 0;
    std::uint16_t port = 0;
    bool deactivate = false;
    std::string ip;
    /// These two are present for a portal service only.
    std::optional<bool> has_portal_credentials;
    std::optional<config::PortalServiceType> portal_service_type;
};

}  // namespace zolvcore::network::protocol::transport
