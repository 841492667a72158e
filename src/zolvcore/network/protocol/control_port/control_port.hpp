// What the two connections to a daemon's control port share: they speak in lines, and they open with the same login.
//
// A protocol sees whole lines only, however the reads cut them, and each in the state that the line before it left.
// Every answer that the agent awaits has a time limit for the whole answer, from the write of what it answers, however
// the daemon sends it; the agent's own handling of the lines does not count. Past it the connection is logged, closed
// and made again under its policy. An answer that refuses is handled by its protocol, not here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/async/race.hpp"
#include "zolvcore/network/connection/connection.hpp"
#include "zolvcore/network/protocol/control_port/safecookie.hpp"

namespace zolvcore::network::protocol::control_port {

inline constexpr std::string_view ok_line = "250 OK\r\n";
inline constexpr std::size_t longest_line = std::size_t{1} << 20;

/// How long the daemon has to answer a line. It answers at once, or after a pause of its own event loop; the slowest
/// command, adding an onion service, makes a key and registers the service before the answer. A daemon that has taken
/// this long is stuck, and what waits behind the answer would wait for ever.
inline constexpr std::chrono::seconds answer_limit{30};

/// Reassembles a byte stream into lines.
class LineReader {
public:
    /// The lines that these bytes complete, each with its line end. Fails when a line is too long.
    Result<std::vector<std::string>> feed(ByteView bytes);

private:
    std::string pending_;
};

/// What the daemon owes on one TCP connection, and by when.
struct AnswerDeadline {
    std::optional<Instant> due;
    std::string awaited;  ///< The line that wants the answer, as it may be logged.
    /// Since when a line of the daemon's is being handled. The agent is not listening meanwhile, and that time is its
    /// own, not the daemon's: it does not count.
    std::optional<Instant> hearing_since;
    /// Closes the connection when an answer is late.
    ScopedTask watch;

    /// From `now` on the daemon has `answer_limit` to answer `line`.
    void expect(std::string_view line, Instant now = Clock::now());
    /// Nothing is owed.
    void settle();
    /// Around the handling of each line that the daemon sends.
    void begin_hearing(Instant now = Clock::now());
    void end_hearing(Instant now = Clock::now());
};

/// The part of the protocol data that both connections have.
struct Session {
    std::string network;
    std::string client_nonce;
    LineReader reader;
    AnswerDeadline deadline;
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
    /// Opens the login, and watches the daemon's answers from here on. Without a nonce there can be no login, and the
    /// connection ends.
    Task<> request_challenge(ConnectionHandle handle) const;
    /// Sends the agent's proof, unless the daemon's own is wrong.
    Task<Result<>> authenticate(ConnectionHandle handle, Challenge challenge) const;
    /// Sends a line that the daemon must answer; `shown` names it in the log.
    Task<> send_awaited(ConnectionHandle handle, std::string line, std::string shown) const;
    /// The daemon has answered, whatever it said.
    Task<> settle(ConnectionHandle handle) const;
};

}  // namespace zolvcore::network::protocol::control_port
