// What a manager has said, as the rest of the agent hears it. For the agent strand only.
//
// The events of one transport are handled one at a time and in order, with no access held; those of different
// transports do not wait for each other. They do not travel on the event bus. An event may be handled after its
// connection has closed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "zolvcore/config/config.hpp"

namespace zolvcore::network::protocol::transport {

/// A remote service that a user may reach.
struct ListInfoService {
    std::string onion_address;
    std::string service_type;
    std::string start_time = "N/A";
    std::string end_time = "N/A";
    std::vector<config::ServiceAddress> clear_services;
    /// Only in a ServiceInfo event: the port under which the service table knew the service when the cell came.
    std::optional<std::uint16_t> previous_virtual_port;
    std::uint16_t virtual_port = 0;

    bool operator==(const ListInfoService&) const = default;
};

/// Unlike in a list, its onion address and type are unchecked and it may have no clear service.
using ServiceInfoRecord = ListInfoService;

/// An identity that a manager has issued to this device.
struct CertificateBundle {
    std::string name;  ///< The prefix, an underscore and the common name.
    std::string prefix;
    std::string common_name;
    std::string certificate;  ///< PEM.
    std::string private_key;  ///< PEM, holding a PKCS#8 RSA key.
};

enum class KickOutReason : std::uint8_t {
    invalid_certificate,
    too_many_connections,
    incompatible_rfc_version,
    deactivation_requested,
    unknown_action,
};

enum class MfaEventKind : std::uint8_t {
    grace_period,
    display_uri,
    enrollment_error,
    forbidden,
    authentication_needed,
    authentication_failed,
    authentication_failed_retry,
};

struct UserKeyPair {
    std::string username;
    std::string public_key;

    bool operator==(const UserKeyPair&) const = default;
};

namespace event {

/// A user tenant is fully authenticated.
struct TransportConnection {};
/// The whole list of services.
struct ListInfo {
    std::vector<ListInfoService> services;
};
struct NewServ {
    std::vector<ListInfoService> services;
};
struct RemServ {
    std::vector<std::string> onion_addresses;
};
struct NewClear {
    std::vector<ListInfoService> services;
};
struct RemClear {
    std::vector<ListInfoService> services;
};
struct ServiceInfo {
    std::vector<ServiceInfoRecord> services;
};
struct KickOut {
    KickOutReason reason;
};
/// The transport already presents the new identity at its next login; the tenant's file does not hold it yet.
struct NewConf {
    CertificateBundle bundle;
};
struct Mfa {
    MfaEventKind kind;
    std::uint64_t grace_period = 0;  ///< With `grace_period`.
    std::string provisioning_uri;    ///< With `display_uri`. A secret.
};
struct AuthComplianceCheckFailed {};
struct SecurityPolicyViolation {};
struct RegistrationKey {
    bool accepted = false;
};
struct ListUsers {
    std::string tenant_id;
    std::vector<UserKeyPair> users;
    std::int64_t sync_flag = 0;
};
/// The manager has accepted a portal service.
struct PortalConfiguration {};

}  // namespace event

using TransportEvent =
    std::variant<event::TransportConnection, event::ListInfo, event::NewServ, event::RemServ, event::NewClear,
                 event::RemClear, event::ServiceInfo, event::KickOut, event::NewConf, event::Mfa,
                 event::AuthComplianceCheckFailed, event::SecurityPolicyViolation, event::RegistrationKey,
                 event::ListUsers, event::PortalConfiguration>;

/// The index of an event's type in `TransportEvent`.
using TransportEventKind = std::size_t;
using TransportEventHandler = std::function<Task<>(ConnectionHandle, const TransportEvent&)>;
using TransportEventRegistry = std::map<TransportEventKind, std::vector<TransportEventHandler>>;

/// The process's registry.
TransportEventRegistry& transport_event_registry();

/// The handlers of one kind run in the order in which they subscribed.
template <class Event>
void subscribe_transport_event(std::function<Task<>(ConnectionHandle, Event)> handler) {
    const TransportEventKind kind = TransportEvent{Event{}}.index();
    transport_event_registry()[kind].emplace_back(
        [handler = std::move(handler)](ConnectionHandle connection, const TransportEvent& event) {
            return handler(std::move(connection), std::get<Event>(event));
        });
}

/// Waits while 100 events of this transport are queued.
Task<> publish_transport_event(ConnectionHandle connection, TransportEvent event);

struct QueuedEvent {
    ConnectionHandle connection;
    TransportEvent event;
};

/// Runs the handlers of one transport's events, until the transport has gone.
Task<> callback_executor_task(Receiver<QueuedEvent> events);

}  // namespace zolvcore::network::protocol::transport
