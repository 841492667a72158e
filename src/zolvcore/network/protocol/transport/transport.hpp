// A tenant's conversation with its manager. For the agent strand only.
//
// A transport is the protocol of one connection: a SOCKS5 request to the manager's onion address, then cells. Three
// tasks serve it. The connection's own reads and reassembles; the dispatcher runs the cell handlers; the executor runs
// the handlers of the events that those publish. Each hands on to the next through a bounded queue, holding no lock.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/async/channel.hpp"
#include "base/x509.hpp"
#include "zolvcore/network/protocol/transport/cell/handler_table.hpp"
#include "zolvcore/network/protocol/transport/transport_event.hpp"

namespace zolvcore::network::protocol::transport {

struct UserAuthentication {
    RsaPrivateKey private_key;
    Bytes certificate;  ///< DER.
};

struct BulkEnrollment {
    std::string user_id;
    std::string email;
    std::string firstname;
    std::string lastname;
    std::string request_key;
};

struct InitTokenEnrolment {
    std::string init_token;
    /// From `next_enrolment_id`. It comes back in the `InitTokenResult`.
    std::uint64_t enrolment_id = 0;
    std::optional<BulkEnrollment> bulk_enrollment;
};

struct ServiceRegistration {
    std::string registration_key;
    std::string uuid;
    std::string name;
};

/// Why a transport is opened, which decides what follows the version exchange. Empty for a tenant of undefined type.
using TransportPurpose = std::variant<std::monostate, UserAuthentication, InitTokenEnrolment, ServiceRegistration>;

/// A number that no other enrolment of this process has.
std::uint64_t next_enrolment_id();

enum class AuthenticationStatus : std::uint8_t { none, in_progress, authenticated };

struct QueuedMessage {
    ConnectionHandle connection;
    std::uint64_t attempt = 0;
    Message message;
};

struct TransportData {
    // The same at every attempt.
    TransportPurpose purpose;
    Weak<TenantConfig> tenant;
    std::string private_key;  ///< The seed of the transport's Ed25519 key pair, in base64.
    std::string public_key;
    Sender<QueuedMessage> dispatcher;
    Sender<QueuedEvent> executor;
    Duration check_alive_period = 10s;

    // Fresh at every attempt.
    std::uint64_t attempt = 0;  ///< Unique in the process from the version exchange on.
    CellHandlerMap handlers;
    CellReader reader{max_message_size};
    Sender<std::monostate> check_alive_lifeline;  ///< The timer ends when this goes.
    std::optional<std::string> organisation_id;
    TransportState state = TransportState::version;
    RfcVersion rfc_version = 1;
    AuthenticationStatus status = AuthenticationStatus::none;
    bool reader_waits_for_dispatcher = false;
    /// Whether the manager's full list, of services or of users, has been applied.
    bool synchronised = false;

    bool is_authenticated() const { return status == AuthenticationStatus::authenticated; }
    bool allows(CellCommand command) const { return handlers.contains(command); }

    /// Allows exactly the commands of that state, without running its set-up.
    void install_handlers(TransportState new_state);
};

/// Fills the cell-handler table. Later calls do nothing.
void init_transport_module();

/// A connection that lacks only its host, port and policy. `manager_address` ends in ".onion"; `tenant` may be null
/// and is not kept alive. Fails when the random source does.
Result<Connection> create_transport(std::string manager_address, TransportPurpose purpose, const TenantHandle& tenant);

/// The transport's data, also during the SOCKS5 request; null for another protocol. `connection.data<TransportData>()`
/// finds it only once cells can flow.
TransportData* transport_data(Connection& connection);
const TransportData* transport_data(const Connection& connection);

/// Empty for another protocol.
Task<TransportPurpose> transport_purpose(ConnectionHandle connection);
/// Changes who the transport says it is, from its next login on.
void set_transport_purpose(Connection& connection, const TransportPurpose& purpose);

/// Null for another protocol, for an enrolment, and once the tenant has gone.
TenantHandle transport_tenant(const Connection& connection);
Task<TenantHandle> transport_tenant(ConnectionHandle connection);
/// Nothing when there is no tenant.
Task<std::optional<std::string>> tenant_name_of_connection(ConnectionHandle connection);
/// For the log: "Unknown" when there is no tenant.
Task<std::string> transport_tenant_name(ConnectionHandle connection);

/// Nothing where `transport_tenant` gives null.
Task<std::optional<TenantReadAccess>> read_connection_tenant(ConnectionHandle connection,
                                                             Where where = Where::current());
Task<std::optional<TenantWriteAccess>> write_connection_tenant(ConnectionHandle connection,
                                                               Where where = Where::current());

struct TransportTenantSummary {
    std::string name;
    config::TenantType tenant_type = config::TenantType::undefined;
    std::optional<config::SecurityWarning> warning;
    std::string manager_address;
};

Task<std::optional<TransportTenantSummary>> connection_transport_tenant(ConnectionHandle connection);

/// Nothing unless cells can flow.
Task<std::optional<TransportContext>> transport_context(ConnectionHandle connection);

/// Calls `change` under the connection's lock. False, without a call, when the attempt of `context` is over.
Task<bool> update_transport(const TransportContext& context, std::function<void(TransportData&)> change);

/// Closes the connection if the outcome says so.
Task<> apply_outcome(ConnectionHandle connection, Outcome outcome);

}  // namespace zolvcore::network::protocol::transport
