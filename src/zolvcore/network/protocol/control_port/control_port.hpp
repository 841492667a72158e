// What the two connections to a daemon's control port share: they speak in lines, and they open with the same login.
//
// A protocol sees whole lines only, however the reads cut them, and each in the state that the line before it left.
#pragma once

#include <string>
#include <vector>

#include "zolvcore/network/connection/connection.hpp"
#include "zolvcore/network/protocol/control_port/safecookie.hpp"

namespace zolvcore::network::protocol::control_port {

inline constexpr std::string_view ok_line = "250 OK\r\n";
inline constexpr std::size_t longest_line = std::size_t{1} << 20;

/// Reassembles a byte stream into lines.
class LineReader {
public:
    /// The lines that these bytes complete, each with its line end. Fails when a line is too long.
    Result<std::vector<std::string>> feed(ByteView bytes);

private:
    std::string pending_;
};

/// The part of the protocol data that both connections have.
struct Session {
    std::string network;
    std::string client_nonce;
    LineReader reader;
};

/// An idle connection to the control port, which follows a change of its `port` at the next attempt.
ConnectionHandle make_control_connection(std::uint16_t port, connection::StateHandlerSet handlers,
                                         connection::ProtocolData data);

/// Adds the line end.
Task<> send_line(ConnectionHandle handle, std::string line);

/// How a protocol plugs into the shared steps below.
struct LineProtocol {
    logging::Target log;
    Session& (*session_of)(Connection&);
    Task<> (*on_line)(ConnectionHandle, std::string line);

    /// The connection's `read` callback.
    Task<> read(ConnectionHandle handle, Bytes bytes) const;
    /// Opens the login. Without a nonce there can be none, and the connection ends.
    Task<> request_challenge(ConnectionHandle handle) const;
    /// Sends the agent's proof, unless the daemon's own is wrong.
    Task<Result<>> authenticate(ConnectionHandle handle, Challenge challenge) const;
};

}  // namespace zolvcore::network::protocol::control_port
