// A real transport without its socket: the test plays the manager and the connection's task.
#pragma once

#include "support/support.hpp"
#include "zolvcore/network/connection/mailbox.hpp"
#include "zolvcore/network/protocol/socks5/socks5.hpp"
#include "zolvcore/network/protocol/transport/reception.hpp"

namespace zolvcore::network::protocol::transport {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

inline const std::string onion = std::string(56, 'a') + ".onion";

TenantHandle user_tenant(std::string name = "alice");
/// Published on the network "corp.example" as "abc.onion", at 10.0.0.5:8443.
TenantHandle service_tenant();

class Link {
public:
    explicit Link(TenantHandle owner = user_tenant(), Duration check_alive_period = 1h);
    Link(const Link&) = delete;
    ~Link();

    /// Starts a new attempt, as after a SOCKS5 request.
    Task<> connect();
    /// Connects, jumps to the state, and forgets what that has caused.
    Task<> enter(TransportState state, RfcVersion version = rfc::latest);

    /// Returns the reaction once the message and its events have been handled.
    Task<std::string> receive(CellCommand command, std::string payload, Channel channel = 0);
    Task<std::string> receive(Bytes wire);

    /// What has happened since the last call, such as "ConfMfa[\0] !Mfa stop >ConfigureMfa": the cells sent, the
    /// events, the order to the connection, and the new state. A channel other than 0 follows the command after "/".
    Task<std::string> reaction();

    Task<TransportData> data() const;

    const TenantHandle tenant;
    const ConnectionHandle connection;
    std::vector<TransportEvent> events;

private:
    Task<> settle();

    const std::shared_ptr<connection::Mailbox> mailbox_ = std::make_shared<connection::Mailbox>();
    const support::LogCapture log_;
    std::size_t reported_events_ = 0;
    TransportState reported_state_ = TransportState::version;
};

}  // namespace zolvcore::network::protocol::transport
