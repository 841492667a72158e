#include "zolvcore/network/protocol/control_port/control_port.hpp"

namespace zolvcore::network::protocol::control_port {
namespace {

/// One task for each TCP connection, so that an answer costs no more than a look at the clock.
Task<> watch_answers(Weak<Connection> weak, const LineProtocol* protocol) {
    Instant wake = Clock::now() + answer_limit;
    while (true) {
        co_await sleep_until(wake);
        const ConnectionHandle handle = weak.lock();
        if (!handle) co_return;
        const auto record = co_await acquire_write_owned(handle);
        if (!has_live_task(*record)) co_return;
        const auto& session = protocol->session_of(*record);
        const auto& deadline = session.deadline;
        // Between two TCP connections, nothing is owed.
        const bool is_owed =
            record->state == connection::ConnectionState::established && deadline.due && !deadline.hearing_since;
        if (is_owed && *deadline.due <= Clock::now()) {
            protocol->log.error(
                "No answer to {} within {} s from the daemon of network {}. Closing the control connection.",
                deadline.awaited, answer_limit.count(), session.network);
            close_then_apply_reconnection_policy(*record);
            co_return;
        }
        wake = is_owed ? *deadline.due : Clock::now() + answer_limit;
    }
}

}  // namespace

void AnswerDeadline::expect(std::string_view line, Instant now) {
    due = now + answer_limit;
    awaited = line;
}

void AnswerDeadline::settle() {
    due.reset();
    awaited.clear();
}

void AnswerDeadline::begin_hearing(Instant now) {
    hearing_since = now;
}

void AnswerDeadline::end_hearing(Instant now) {
    if (due && hearing_since) {
        // Whatever was owed before the line, or became owed while it was handled, is owed for that much longer.
        const auto owed_since = std::max(*hearing_since, *due - answer_limit);
        *due += now - owed_since;
    }
    hearing_since.reset();
}

Result<std::vector<std::string>> LineReader::feed(ByteView bytes) {
    std::vector<std::string> complete;
    for (const char byte : text_of(bytes)) {
        if (pending_.size() == longest_line) return fail("line longer than {} bytes", longest_line);
        pending_ += byte;
        if (byte == '\n') complete.push_back(std::exchange(pending_, {}));
    }
    return complete;
}

ConnectionHandle make_control_connection(std::uint16_t port, connection::StateHandlerSet handlers,
                                         connection::ProtocolData data) {
    return make_locked<Connection>(Connection{
        .host = "127.0.0.1",
        .port = port,
        .policy = {.refresh_address = true},
        .initial_handlers = std::move(handlers),
        .initial_protocol_data = std::move(data),
    });
}

Task<> send_line(ConnectionHandle handle, std::string line) {
    return connection::send_to_connection(std::move(handle), to_bytes(line + "\r\n"));
}

Task<> LineProtocol::read(ConnectionHandle handle, Bytes bytes) const {
    auto lines = session_of(*co_await write_connection(handle)).reader.feed(bytes);
    if (!lines) {
        log.error("Dropping the control connection: {}", lines.error());
        co_return co_await connection::close_then_apply_reconnection_policy(handle);
    }
    // The deadline lives in the record alone, and each line should cost the other connections no more than before.
    for (auto& line : *lines) {
        {
            const auto connection = co_await acquire_write_owned(handle);
            // What follows a refused login must not carry it on.
            if (!has_live_task(*connection)) co_return;
            session_of(*connection).deadline.begin_hearing();
        }
        co_await on_line(handle, std::move(line));
        session_of(*co_await acquire_write_owned(handle)).deadline.end_hearing();
    }
}

Task<> LineProtocol::request_challenge(ConnectionHandle handle) const {
    const auto nonce = make_client_nonce();
    if (!nonce) {
        log.error("Unable to make a SAFECOOKIE client nonce: {}", nonce.error());
        co_return co_await connection::close_with_no_reconnection(handle);
    }
    {
        auto& session = session_of(*co_await write_connection(handle));
        session.client_nonce = *nonce;
        session.deadline.watch = ScopedTask{watch_answers(handle, this)};
    }
    co_await send_awaited(handle, authchallenge_request(*nonce), "AUTHCHALLENGE");
}

Task<Result<>> LineProtocol::authenticate(ConnectionHandle handle, Challenge challenge) const {
    const Session session = session_of(*co_await write_connection(handle));
    const auto line = co_await safecookie_authenticate(session.network, session.client_nonce, std::move(challenge));
    if (!line) co_return fail(line.error());
    co_await send_awaited(handle, *line, "AUTHENTICATE");
    co_return ok;
}

Task<> LineProtocol::send_awaited(ConnectionHandle handle, std::string line, std::string shown) const {
    session_of(*co_await write_connection(handle)).deadline.expect(shown);
    co_await send_line(handle, std::move(line));
}

Task<> LineProtocol::settle(ConnectionHandle handle) const {
    session_of(*co_await write_connection(handle)).deadline.settle();
}

}  // namespace zolvcore::network::protocol::control_port
