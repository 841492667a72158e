#include "zolvcore/network/protocol/control_commands/control_commands.hpp"

#include "base/async/race.hpp"
#include "base/text.hpp"
#include "zolvcore/network/protocol/control_commands/commands_helper.hpp"
#include "zolvcore/network/protocol/control_port/control_port.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::control_commands::control_commands"};

enum class ControlCommandState : std::uint8_t {
    authentication,            ///< The challenge has been asked for.
    authentication_challenge,  ///< It has been answered.
    synchronisation,           ///< Logged in.
};

std::string_view to_string(ControlCommandState state) {
    constexpr std::string_view names[] = {"Authentication", "AuthenticationChallenge", "Synchronisation"};
    return names[std::to_underlying(state)];
}

/// Fresh on every TCP connection, so the front command is written again there and its reply starts from nothing.
struct ControlCommandsData {
    control_port::Session session;
    ControlCommandState state = ControlCommandState::authentication;
    bool front_written = false;
    ReplyReader reply;
};

Task<> on_line(ConnectionHandle handle, std::string line);

control_port::Session& session_of(Connection& connection) {
    return connection.data<ControlCommandsData>()->session;
}

constexpr control_port::LineProtocol protocol{log, session_of, on_line};

/// For the debug log. The middle of a long queue is left out, or filling it would log the square of its length.
std::string describe(const CommandQueue& queue) {
    if (!logging::is_within_max_level(logging::Level::debug)) return {};
    constexpr std::size_t most_listed = 16;
    const auto describe_one = [](const CurrentCommand& command) {
        return fmt::format("CurrentCommand {{ raw_command: {}}}", redact_keys(command.raw_command));
    };
    std::vector<std::string> items;
    for (std::size_t i = 0; i < std::min(queue.size(), most_listed); ++i) items.push_back(describe_one(queue[i]));
    if (queue.size() > most_listed + 1) items.push_back(fmt::format("{} more", queue.size() - most_listed - 1));
    if (queue.size() > most_listed) items.push_back(describe_one(queue.back()));
    return fmt::format("[{}]", fmt::join(items, ", "));
}

/// A connection's data together with its network's queue, both held for writing.
struct QueueAccess {
    NetworksWriteAccess networks;
    WriteGuard<Connection> connection;
    ControlCommandsData& data;
    /// Null once the network has been removed, even if another has taken its name.
    CommandQueue* queue;
};

Task<QueueAccess> access_queue(ConnectionHandle handle) {
    auto networks = co_await write_networks();
    auto connection = co_await acquire_write_owned(handle);
    auto& data = *connection->data<ControlCommandsData>();
    auto* entry = find_network(*networks, data.session.network);
    auto* queue = entry && entry->control_commands == handle ? &entry->command_queue : nullptr;
    co_return QueueAccess{std::move(networks), std::move(connection), data, queue};
}

/// The front command, if it is to be written now. It counts as written from here on.
Task<std::optional<std::string>> claim_front(ConnectionHandle handle) {
    const auto access = co_await access_queue(handle);
    if (access.data.state != ControlCommandState::synchronisation || access.data.front_written) co_return std::nullopt;
    if (!access.queue || access.queue->empty()) co_return std::nullopt;
    access.data.front_written = true;
    access.queue->note_front_written();
    access.data.session.deadline.expect(redact_keys(access.queue->front().raw_command));
    co_return access.queue->front().raw_command;
}

/// The only way onto the wire, so it can be called whenever a command may be due.
Task<> write_front_if_due(ConnectionHandle handle) {
    auto command = co_await claim_front(handle);
    if (!command) co_return;
    log.debug("Sending command: {}", redact_keys(*command));
    co_await control_port::send_line(handle, std::move(*command));
}

Task<Result<>> append_command(std::string network, CurrentCommand command, bool is_login_count) {
    const auto shown = redact_keys(command.raw_command);
    auto networks = co_await write_networks();
    auto* entry = find_network(*networks, network);
    if (!entry) {
        const auto failure = fail("Network {} not found for control command {}", network, shown);
        log.error("{}", failure.error());
        co_return failure;
    }

    const ConnectionHandle handle = entry->control_commands;
    auto state = ControlCommandState::authentication;
    if (handle) state = (co_await acquire_read_owned(handle))->data<ControlCommandsData>()->state;
    log.debug("Control command {} received in state {}.", shown, to_string(state));
    entry->command_queue.push_back(std::move(command), is_login_count);
    log.debug("Added new control command {}\r\n to the commands queue: {}. Connection state is {}.", shown,
              describe(entry->command_queue), to_string(state));
    networks.release();

    if (handle) co_await write_front_if_due(handle);
    co_return ok;
}

Task<> enter(ConnectionHandle handle, ControlCommandState state) {
    const auto connection = co_await write_connection(handle);
    connection->data<ControlCommandsData>()->state = state;
}

/// Together with the change of state, so that no command is written on the new connection before the queue has been
/// looked over.
Task<> enter_synchronisation(ConnectionHandle handle) {
    CommandQueue::Login login;
    {
        const auto access = co_await access_queue(handle);
        access.data.state = ControlCommandState::synchronisation;
        // The login has had its last answer, and no command has been written yet.
        access.data.session.deadline.settle();
        if (!access.queue) co_return;
        login = access.queue->on_login();
        if (login.unanswered) {
            log.error("The daemon of network {} has left {} unanswered on two connections. Dropping it.",
                      access.data.session.network, redact_keys(login.unanswered->raw_command));
        }
        if (!login.restated.empty()) {
            log.debug("Dropped {} unsent commands that the resynchronisation after this login says again.",
                      login.restated.size());
        }
        if (login.collapsed > 0) {
            log.debug("Dropped {} unsent commands that a later copy says again.", login.collapsed);
        }
    }
    // Before the resynchronisation is queued, which judges by what these leave behind.
    for (const auto& dropped : login.restated) {
        if (dropped.on_dropped) co_await dropped.on_dropped();
    }
}

Task<> control_commands_setup(ConnectionHandle handle) {
    log.info("Control command connection setup initiated. Sending AUTHCHALLENGE SAFECOOKIE...");
    co_await protocol.request_challenge(handle);
}

Task<> control_commands_authchallenge_read(ConnectionHandle handle, std::string line) {
    if (!is_utf8(line)) {
        log.error("Unable to convert AUTHCHALLENGE response to utf-8");
        co_return co_await protocol.settle(handle);
    }
    log.debug("Received AUTHCHALLENGE response: {}", in_quotes(trim_end(line)));
    const auto challenge = control_port::parse_authchallenge_reply(line);
    if (!challenge) {
        log.error("{}", challenge.error());
        // Refused, yet answered: the connection waits for another challenge, without a limit.
        co_return co_await protocol.settle(handle);
    }
    log.info("Entering authentication challenge state for control command connection.");
    co_await enter(handle, ControlCommandState::authentication_challenge);
    if (const auto sent = co_await protocol.authenticate(handle, *challenge); !sent) {
        log.error("Unable to build SAFECOOKIE authentication command: {}", sent.error());
        co_await connection::close_with_no_reconnection(handle);
    }
}

Task<> control_commands_sync_setup(ConnectionHandle handle) {
    log.info("Entering synchronisation state for control command connection.");
    co_await enter_synchronisation(handle);
    log.info("Control command connection is now fully synchronized and established.");

    const auto network = (co_await read_connection(handle))->data<ControlCommandsData>()->session.network;
    co_await pub_sub::publish(ControlCommandsReadyEvent{handle, network});
    // This also sets off the commands that have been waiting for the login.
    const auto ignore_count = [](ConnectionHandle, std::string) -> Task<> { co_return; };
    co_await append_command(network, {"getinfo circuit-status", ignore_count}, true);
    log.debug("Sent get circuits command to the server.");
}

Task<> control_commands_authenticate_read(ConnectionHandle handle, std::string line) {
    if (!is_utf8(line)) {
        log.error("Unable to convert authentication response to utf-8");
        co_return co_await protocol.settle(handle);
    }
    log.debug("Received SAFECOOKIE authentication response: {}", in_quotes(trim_end(line)));
    if (line != control_port::ok_line) {
        log.error("Control command SAFECOOKIE authentication failed. Response: {}", in_quotes(trim_end(line)));
        // Refused, yet answered: the connection stays, and a later "250 OK" still logs it in.
        co_return co_await protocol.settle(handle);
    }
    log.info("Control command SAFECOOKIE authentication successful. Changing state to Synchronisation.");
    co_await control_commands_sync_setup(handle);
}

struct Answered {
    CurrentCommand command;
    std::string reply;
};

/// Adds a line to the reply of the front command, and takes that command off the queue when the line is the last.
Task<std::optional<Answered>> add_reply_line(ConnectionHandle handle, std::string line) {
    const auto access = co_await access_queue(handle);
    if (!access.queue) {
        log.error("Network {} not found for response handling", access.data.session.network);
        co_return std::nullopt;
    }
    if (!access.data.front_written) co_return std::nullopt;
    if (access.data.reply.size() > max_message_size) {
        log.error("Dropping the control connection: reply longer than {} bytes", max_message_size);
        close_then_apply_reconnection_policy(*access.connection);
        co_return std::nullopt;
    }

    auto reply = access.data.reply.add(line);
    if (!reply) {
        // The daemon is not silent while it sends a long reply.
        access.data.session.deadline.hear_part();
        log.debug("Got an incomplete response. Lines were:\n===\n{}\n===", in_quotes(redact_keys(line)));
        co_return std::nullopt;
    }
    log.debug("Complete! : Some({})", in_quotes(redact_keys(*reply)));
    Answered answered{access.queue->pop_front(), std::move(*reply)};
    access.data.front_written = false;
    access.data.session.deadline.settle();
    co_return answered;
}

Task<> read_control_response(ConnectionHandle handle, std::string line) {
    // Such a line still counts: were it the last of its reply, dropping it would hold the queue up for good.
    if (!is_utf8(line)) log.error("Got an not utf-8 response");
    auto answered = co_await add_reply_line(handle, to_utf8_lossy(line));
    if (!answered) co_return;
    co_await answered->command.reply_callback(handle, std::move(answered->reply));
    co_await write_front_if_due(handle);
}

Task<> on_line(ConnectionHandle handle, std::string line) {
    /// In the order of `ControlCommandState`.
    static constexpr std::array readers{control_commands_authchallenge_read, control_commands_authenticate_read,
                                        read_control_response};
    const auto state = (co_await read_connection(handle))->data<ControlCommandsData>()->state;
    co_await readers[std::to_underlying(state)](handle, std::move(line));
}

}  // namespace

ConnectionHandle create_control_commands_connection(std::string network, std::uint16_t control_port) {
    const connection::StateHandlerSet handlers{
        .read = std::bind_front(&control_port::LineProtocol::read, &protocol),
        .setup = control_commands_setup,
    };
    return control_port::make_control_connection(control_port, handlers,
                                                 ControlCommandsData{.session = {.network = std::move(network)}});
}

bool is_logged_in(const Connection& connection) {
    return connection.state == connection::ConnectionState::established &&
           connection.data<ControlCommandsData>()->state == ControlCommandState::synchronisation;
}

Task<Result<>> queue_control_command(std::string network, CurrentCommand command) {
    return append_command(std::move(network), std::move(command), false);
}

}  // namespace zolvcore::network::protocol::control_commands
