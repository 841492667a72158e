#include "zolvcore/network/protocol/control_events/control_events.hpp"

#include "base/text.hpp"
#include "zolvcore/network/protocol/control_port/control_port.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::network::protocol::control_events {
namespace {

using connection::close_with_no_reconnection;

constexpr logging::Target log{"zolvcore::network::protocol::control_events::control_events"};

/// Named for what the next line should be the answer to.
enum class State : std::uint8_t { auth_challenge, authenticate, set_events, events };

struct ControlEventsData {
    control_port::Session session;
    State state = State::auth_challenge;
};

Task<> on_line(ConnectionHandle handle, std::string line);

control_port::Session& session_of(Connection& connection) {
    return connection.data<ControlEventsData>()->session;
}

constexpr control_port::LineProtocol protocol{log, session_of, on_line};

Task<> enter(ConnectionHandle handle, State state) {
    (co_await write_connection(handle))->data<ControlEventsData>()->state = state;
}

Task<> control_events_setup(ConnectionHandle handle) {
    log.info("Control events connection setup initiated. Sending AUTHCHALLENGE SAFECOOKIE...");
    co_await protocol.request_challenge(handle);
}

Task<> control_events_authchallenge_read(ConnectionHandle handle, std::string line) {
    log.debug("Received control events AUTHCHALLENGE response: {}", in_quotes(trim_end(line)));
    const auto challenge = control_port::parse_authchallenge_reply(line);
    if (!challenge) {
        log.error("Control events {}", challenge.error());
        co_return co_await close_with_no_reconnection(handle);
    }
    co_await enter(handle, State::authenticate);
    if (const auto sent = co_await protocol.authenticate(handle, *challenge); !sent) {
        log.error("Unable to build control events SAFECOOKIE authentication command: {}", sent.error());
        co_await close_with_no_reconnection(handle);
    }
}

Task<> control_events_authenticate_read(ConnectionHandle handle, std::string line) {
    log.debug("Received control events SAFECOOKIE authentication response: {}", in_quotes(trim_end(line)));
    if (line != control_port::ok_line) {
        log.error("Control events SAFECOOKIE authentication failed. Response: {}", in_quotes(trim_end(line)));
        co_return co_await close_with_no_reconnection(handle);
    }
    log.info("Control events SAFECOOKIE authentication successful. Subscribing to CIRC events.");
    co_await enter(handle, State::set_events);
    co_await protocol.send_awaited(handle, "setevents CIRC", "setevents CIRC");
}

Task<> control_events_setevents_read(ConnectionHandle handle, std::string line) {
    // Either way the daemon has answered; a later "250 OK" still completes the subscription.
    co_await protocol.settle(handle);
    if (line != control_port::ok_line) {
        log.error("Unexpected control events SETEVENTS response: {}", in_quotes(trim_end(line)));
        co_return;
    }
    co_await enter(handle, State::events);
}

Task<> control_events_events_read(ConnectionHandle handle, std::string line) {
    const auto circuit = parse_circ_event(line);
    if (!circuit) co_return;
    log.trace("Control: CIRC BUILT received (circ_number={}); publishing event", *circuit);
    const auto network = (co_await read_connection(handle))->data<ControlEventsData>()->session.network;
    co_await pub_sub::publish(ControlEventsCircBuiltEvent{handle, network, *circuit});
}

struct StateReader {
    Task<> (*read)(ConnectionHandle, std::string line);
    std::string_view not_utf8;
};

/// In the order of `State`.
constexpr StateReader state_readers[] = {
    {control_events_authchallenge_read, "Unable to convert AUTHCHALLENGE response to utf-8"},
    {control_events_authenticate_read, "Unable to convert control events authentication response to utf-8"},
    {control_events_setevents_read, "Unable to convert SETEVENTS response to utf-8"},
    {control_events_events_read, "Got a not utf-8 control event message"},
};

Task<> on_line(ConnectionHandle handle, std::string line) {
    const State state = (co_await read_connection(handle))->data<ControlEventsData>()->state;
    const StateReader& reader = state_readers[std::to_underlying(state)];
    if (!is_utf8(line)) {
        log.error("{}", reader.not_utf8);
        // Not silence: the daemon has answered, though with nothing that can be read.
        co_return co_await protocol.settle(handle);
    }
    co_await reader.read(handle, std::move(line));
}

Task<> on_peer_closed(ConnectionHandle handle) {
    return pub_sub::publish(ControlEventsConnectionClosedEvent{std::move(handle)});
}

}  // namespace

ConnectionHandle create_control_events_connection(std::string network, std::uint16_t control_port) {
    const connection::StateHandlerSet handlers{
        .read = std::bind_front(&control_port::LineProtocol::read, &protocol),
        .setup = control_events_setup,
        .peer_closed = on_peer_closed,
    };
    return control_port::make_control_connection(control_port, handlers,
                                                 ControlEventsData{.session = {.network = std::move(network)}});
}

std::optional<std::int32_t> parse_circ_event(std::string_view line) {
    const auto word = words(line);
    if (word.size() < 4 || word[0] != "650" || word[1] != "CIRC" || word[3] != "BUILT") return std::nullopt;
    return parse_integer<std::int32_t>(word[2]).value_or(0);
}

}  // namespace zolvcore::network::protocol::control_events
