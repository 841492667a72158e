#include "zolvcore/network/protocol/control_port/control_port.hpp"

namespace zolvcore::network::protocol::control_port {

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
    for (auto& line : *lines) {
        // What follows a refused login must not carry it on.
        if (!has_live_task(*co_await read_connection(handle))) co_return;
        co_await on_line(handle, std::move(line));
    }
}

Task<> LineProtocol::request_challenge(ConnectionHandle handle) const {
    const auto nonce = make_client_nonce();
    if (!nonce) {
        log.error("Unable to make a SAFECOOKIE client nonce: {}", nonce.error());
        co_return co_await connection::close_with_no_reconnection(handle);
    }
    session_of(*co_await write_connection(handle)).client_nonce = *nonce;
    co_await send_line(handle, authchallenge_request(*nonce));
}

Task<Result<>> LineProtocol::authenticate(ConnectionHandle handle, Challenge challenge) const {
    const Session session = session_of(*co_await write_connection(handle));
    const auto line = co_await safecookie_authenticate(session.network, session.client_nonce, std::move(challenge));
    if (!line) co_return fail(line.error());
    co_await send_line(handle, *line);
    co_return ok;
}

}  // namespace zolvcore::network::protocol::control_port
