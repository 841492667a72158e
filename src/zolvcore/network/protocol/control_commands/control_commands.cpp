#include "zolvcore/network/protocol/control_commands/control_commands.hpp"

#include "base/async/condition.hpp"
#include "base/async/lock.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "zolvcore/network/protocol/control_commands/commands_helper.hpp"
#include "zolvcore/network/protocol/control_commands/front_write.hpp"
#include "zolvcore/network/protocol/control_commands/network_file.hpp"
#include "zolvcore/network/protocol/control_port/control_port.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/networks_handler/network_folder.hpp"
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

/// Wakes the task that tells the daemon again what it has refused, when the queue's due time for that changes, or has
/// come and the answers that could settle the difference are all in. For the agent strand.
struct ReconciliationAlarm {
    Condition condition;
    std::uint64_t rings = 0;
    /// The due time that the task waits for, as it last read it or was rung for.
    std::optional<Instant> told;

    /// After the queue has taken an answer, dropped a command or seen a login.
    void look_at(const CommandQueue& queue) {
        const auto due = queue.retry_due(Clock::now());
        const bool moved = due.at && due.at != told;
        told = due.at;
        if (!moved && due.ready == Retry::none) return;
        ++rings;
        condition.notify_all();
    }
};

/// Fresh on every TCP connection, so the front command is written again there and its reply starts from nothing.
struct ControlCommandsData {
    control_port::Session session;
    ControlCommandState state = ControlCommandState::authentication;
    /// The front has been handed to the connection, and its answer is awaited.
    bool front_written = false;
    /// Its bytes have not gone out yet.
    bool awaiting_write = false;
    ReplyReader reply;
    /// Read at the login.
    std::string daemon_run;
    /// Tells the daemon the state again when a quiet time ends.
    ScopedTask restatements;
    /// Tells it again what it has refused, once the pause after the refusal is over.
    ScopedTask reconciliations;
    std::shared_ptr<ReconciliationAlarm> alarm = std::make_shared<ReconciliationAlarm>();
};

/// How often a logged-in connection looks whether a quiet time has ended.
constexpr Duration restatement_check = std::chrono::seconds{30};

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
    for (const auto& command : queue) {
        if (items.size() == most_listed) break;
        items.push_back(describe_one(command));
    }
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

/// Runs what the commands that left the queue unsent leave to be done, apart: the caller that queued the command
/// they gave way to may hold what they need, such as its tenant's onion turn.
Task<> run_dropped(std::vector<CurrentCommand> dropped) {
    for (auto& command : dropped) {
        if (command.on_dropped) spawn(command.on_dropped());
    }
    co_return;
}

/// The front command, if it is to be written now. It counts as written once its bytes went out.
Task<ClaimedFront> claim_front(ConnectionHandle handle) {
    ClaimedFront claimed;
    const auto access = co_await access_queue(handle);
    if (access.data.state != ControlCommandState::synchronisation || access.data.front_written) co_return claimed;
    if (!access.queue) co_return claimed;
    claimed.quiet = access.queue->drop_quiet_front(Clock::now());
    if (!claimed.quiet.empty()) access.data.alarm->look_at(*access.queue);
    for (const auto& command : claimed.quiet) {
        log.debug("Not sending {}: the daemon of network {} has left it unanswered.", redact_keys(command.raw_command),
                  access.data.session.network);
    }
    if (access.queue->empty()) co_return claimed;
    access.data.front_written = true;
    access.data.awaiting_write = true;
    access.queue->claim_front();
    claimed.record = access.queue->record_due_before_front();
    claimed.network = access.data.session.network;
    // Renewed when the bytes go out; meanwhile it covers a write that never ends. A record is saved first, on the
    // agent's own time: the answer is not owed until the command can go out.
    if (!claimed.record) access.data.session.deadline.expect(redact_keys(access.queue->front().raw_command));
    claimed.command = access.queue->front().raw_command;
    claimed.sequence = access.queue->front().sequence;
    co_return claimed;
}

/// The names of the keys that the daemon may hold, never their texts.
const NetworkFile held_keys_file{.name = networks_handler::held_keys_file_name,
                                 .holds = "the held keys' record",
                                 .access = FileAccess::with_mode(0600),
                                 .log = log};

/// So that a new process can withdraw the keys that this one loaded, whatever becomes of it. One save of a network's
/// record at a time, each told to the network's queue before the next starts, so that what the queue takes to be on
/// disk is the last record saved, even when the connection that asked for it has ended meanwhile: until the queue
/// hears of it, the next connection saves the record again before the key goes out.
Task<bool> save_held_record(std::string network, HeldRecord record) {
    static auto* const turns = new KeyedMutex;
    const auto turn = co_await turns->lock(network);
    if (!co_await replace_network_file(network, held_keys_file, to_text(record))) co_return false;
    const auto networks = co_await write_networks();
    if (auto* entry = find_network(*networks, network)) entry->command_queue.note_record_saved(std::move(record));
    co_return true;
}

/// What an earlier process saved, if the queue has not heard from the disk yet.
Task<> restore_held_record(std::string network) {
    {
        const auto networks = co_await read_networks();
        const auto* entry = find_network(*networks, network);
        if (!entry || !entry->command_queue.restore_due()) co_return;
    }
    const auto text = co_await read_network_file(network, held_keys_file);
    const auto read = read_back(text);
    if (std::holds_alternative<NoHeldRecord>(read)) co_return;
    const auto* record = std::get_if<HeldRecord>(&read);
    // A file that could not be read is logged as such already.
    if (text && !record) {
        log.error("Unable to read the held keys' record of network {}: {}", network,
                  std::get<UnknownHeldRecord>(read).why);
    }
    const auto networks = co_await write_networks();
    auto* entry = find_network(*networks, network);
    if (!entry || !entry->command_queue.restore_due()) co_return;
    if (!record || record->any_public_key || record->any_private_key) {
        log.warn("Withdrawing every key of the daemon of network {} at its first login.", network);
    }
    if (!record) co_return entry->command_queue.restore_unknown();
    entry->command_queue.restore_held(*record);
    log.info("The daemon of network {} may hold {} keys that an earlier process loaded.", network,
             record->public_keys.size() + record->private_keys.size());
}

/// Once the record has been saved, or has failed to be: true when the front is to go out. A key that is not on disk
/// stays out of the daemon; the withdrawals behind it go out all the same.
Task<bool> settle_record(ConnectionHandle handle, const ClaimedFront& claimed, bool saved) {
    std::optional<CurrentCommand> held_back;
    {
        const auto access = co_await access_queue(handle);
        if (!access.queue) co_return false;
        if (saved) {
            // The connection may have ended meanwhile, and the next one taken the front for itself.
            const bool still_due = access.data.front_written && access.data.awaiting_write && !access.queue->empty() &&
                                   access.queue->front().sequence == claimed.sequence;
            if (still_due) access.data.session.deadline.expect(redact_keys(*claimed.command));
            co_return still_due;
        }
        held_back = access.queue->hold_back_front(claimed.sequence, Clock::now());
        if (!held_back) co_return false;
        access.data.front_written = false;
        access.data.awaiting_write = false;
        access.data.alarm->look_at(*access.queue);
        log.error("Not sending {} to the daemon of network {} until the held keys' record can be saved first.",
                  redact_keys(held_back->raw_command), claimed.network);
    }
    std::vector<CurrentCommand> dropped;
    dropped.push_back(std::move(*held_back));
    co_await run_dropped(std::move(dropped));
    co_return false;
}

/// The connection's steps of `write_front`.
struct ConnectionSteps {
    using Done = Task<>;
    ConnectionHandle handle;

    Task<ClaimedFront> claim() const { return claim_front(handle); }
    Task<> drop(std::vector<CurrentCommand> quiet) const { return run_dropped(std::move(quiet)); }
    Task<bool> save(const ClaimedFront& claimed) const { return save_held_record(claimed.network, *claimed.record); }
    Task<bool> settle(const ClaimedFront& claimed, bool saved) const { return settle_record(handle, claimed, saved); }
    Task<> send(ClaimedFront claimed) const {
        log.debug("Sending command: {}", redact_keys(*claimed.command));
        return control_port::send_line(handle, std::move(*claimed.command));
    }
};

/// The only way onto the wire, so it can be called whenever a command may be due.
Task<> write_front_if_due(ConnectionHandle handle) {
    return write_front(ConnectionSteps{handle});
}

/// The connection's `written` callback.
Task<> note_written(ConnectionHandle handle) {
    const auto access = co_await access_queue(handle);
    if (!access.data.awaiting_write) co_return;
    access.data.awaiting_write = false;
    if (!access.queue || access.queue->empty()) co_return;
    access.queue->note_front_written();
    // The whole answer is due within the limit from here.
    access.data.session.deadline.expect(redact_keys(access.queue->front().raw_command));
}

/// Queues the commands in one hold of the networks lock, so that nothing lands between them: the commands of one pass,
/// such as a grant's keys under a flag and the clear of that flag, go in one call. Yields nothing of its own: a caller
/// that queues many independent commands yields between them.
Task<Result<>> append_commands(std::string network, std::vector<CurrentCommand> commands, Origin origin) {
    auto networks = co_await write_networks();
    auto* entry = find_network(*networks, network);
    if (!entry) {
        const auto failure = fail("Network {} not found for control command {}", network,
                                  commands.empty() ? std::string{} : redact_keys(commands.front().raw_command));
        log.error("{}", failure.error());
        co_return failure;
    }

    const ConnectionHandle handle = entry->control_commands;
    auto state = ControlCommandState::authentication;
    if (handle) state = (co_await acquire_read_owned(handle))->data<ControlCommandsData>()->state;
    std::vector<CurrentCommand> gave_way;
    for (auto& command : commands) {
        const auto shown = redact_keys(command.raw_command);
        log.debug("Control command {} received in state {}.", shown, to_string(state));
        auto dropped = entry->command_queue.push_back(std::move(command), origin);
        log.debug("Added new control command {}\r\n to the commands queue: {}. Connection state is {}.", shown,
                  describe(entry->command_queue), to_string(state));
        if (!dropped.empty()) log.debug("Dropped {} unsent commands that {} says again.", dropped.size(), shown);
        std::ranges::move(dropped, std::back_inserter(gave_way));
    }
    networks.release();
    co_await run_dropped(std::move(gave_way));

    if (handle) co_await write_front_if_due(handle);
    co_return ok;
}

Task<Result<>> append_command(std::string network, CurrentCommand command, Origin origin) {
    std::vector<CurrentCommand> commands;
    commands.push_back(std::move(command));
    return append_commands(std::move(network), std::move(commands), origin);
}

Task<> enter(ConnectionHandle handle, ControlCommandState state) {
    const auto connection = co_await write_connection(handle);
    connection->data<ControlCommandsData>()->state = state;
}

/// Together with the change of state, so that no command is written on the new connection before the queue has been
/// looked over.
Task<> enter_synchronisation(ConnectionHandle handle) {
    auto access = co_await access_queue(handle);
    access.data.state = ControlCommandState::synchronisation;
    // The login has had its last answer, and no command has been written yet.
    access.data.session.deadline.settle();
    if (!access.queue) co_return;
    auto login = access.queue->on_login(Clock::now(), access.data.daemon_run);
    access.data.alarm->look_at(*access.queue);
    if (login.unanswered) {
        log.error("The daemon of network {} has left {} unanswered on two connections. Dropping it.",
                  access.data.session.network, redact_keys(login.unanswered->raw_command));
        login.gave_way.push_back(std::move(*login.unanswered));
    }
    if (login.rewritten) spawn(login.rewritten());
    access.connection.release();
    access.networks.release();
    // A publication that the login drops is settled before the login's resynchronisation looks, which publishes a
    // tenant again only once its publication anew has left the queue. This task holds no tenant's turn, which they
    // take.
    for (auto& command : login.gave_way) {
        if (!command.publishes.empty() && command.on_dropped) co_await std::exchange(command.on_dropped, {})();
    }
    co_await run_dropped(std::move(login.gave_way));
}

/// When a command's quiet time ends, its copy is tried in a restatement: a login's resynchronisation, but for the
/// services that their tenants serve, which are not published again.
Task<> restate_when_due(Weak<Connection> weak) {
    while (true) {
        co_await sleep_for(restatement_check);
        const ConnectionHandle handle = weak.lock();
        if (!handle) co_return;
        std::string network;
        {
            const auto access = co_await access_queue(handle);
            if (!has_live_task(*access.connection) || !access.queue) co_return;
            if (!access.queue->take_due_restatement(Clock::now())) continue;
            network = access.data.session.network;
        }
        log.info("Telling the daemon of network {} its state again, to try what it has left unanswered.", network);
        co_await pub_sub::publish(ControlCommandsReadyEvent{handle, network, true});
        co_await write_front_if_due(handle);
    }
}

/// When the difference is due, without taking any lock for writing; nothing once the connection is gone.
Task<std::optional<CommandQueue::RetryDue>> reconciliation_time(const std::string& network,
                                                                const Weak<Connection>& weak) {
    const ConnectionHandle handle = weak.lock();
    if (!handle) co_return std::nullopt;
    const auto networks = co_await read_networks();
    const auto* entry = find_network(*networks, network);
    // Another connection's task tells it, if any: this one waits until it is cancelled with its connection.
    if (!entry || entry->control_commands != handle) co_return CommandQueue::RetryDue{};
    co_return entry->command_queue.retry_due(Clock::now());
}

/// Queues the difference, if it is still due. False once the connection has ended.
Task<bool> reconcile(const Weak<Connection>& weak, const std::string& network) {
    const ConnectionHandle handle = weak.lock();
    if (!handle) co_return false;
    std::vector<CurrentCommand> gave_way;
    {
        const auto access = co_await access_queue(handle);
        if (!has_live_task(*access.connection) || !access.queue) co_return false;
        auto& queue = *access.queue;
        // While other commands still wait, only withdrawals: what they add or set can wait for them, a withdrawal
        // cannot.
        const auto lines = queue.take_retry(Clock::now());
        if (lines.empty()) co_return true;
        log.info("Telling the daemon of network {} again what it has refused or left unanswered: {} commands.", network,
                 lines.size());
        for (const auto& line : lines) {
            std::ranges::move(queue.push_back({line, generic_response_callback}), std::back_inserter(gave_way));
        }
    }
    co_await run_dropped(std::move(gave_way));
    co_await write_front_if_due(handle);
    co_return true;
}

/// What the daemon has refused, or left unanswered, is written again once its pause is over. The task sleeps until
/// then, or until the queue's answers ring its alarm.
Task<> reconcile_when_due(Weak<Connection> weak, std::string network, std::shared_ptr<ReconciliationAlarm> alarm) {
    while (true) {
        // Counted before the look, so that a ring that comes after it is not slept through.
        const auto rings = alarm->rings;
        const auto time = co_await reconciliation_time(network, weak);
        if (!time) co_return;
        // A command queued since the last look may have moved it, unseen: the answer that moves it back must ring.
        alarm->told = time->at;
        if (time->ready != Retry::none) {
            if (!co_await reconcile(weak, network)) co_return;
            continue;
        }
        const auto rung = [&alarm, rings] { return alarm->rings != rings; };
        // A pause that is over waits for the answers that could settle the difference.
        if (time->at && *time->at > Clock::now()) {
            co_await race(sleep_until(*time->at), alarm->condition.wait_until(rung));
        } else {
            co_await alarm->condition.wait_until(rung);
        }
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
    {
        auto network = (co_await read_connection(handle))->data<ControlCommandsData>()->session.network;
        co_await restore_held_record(network);
        auto run = co_await control_port::daemon_run_of(network);
        if (run.empty()) {
            log.warn("The cookie of network {} cannot be read again: its daemon is taken to be the one last known.",
                     network);
        }
        const auto connection = co_await write_connection(handle);
        auto& data = *connection->data<ControlCommandsData>();
        data.daemon_run = std::move(run);
        data.restatements = ScopedTask{restate_when_due(handle)};
        // The connection's data starts each TCP connection as a copy of the first one's, which would share the alarm
        // with the task of the connection before, until that task's cancellation has taken effect.
        data.alarm = std::make_shared<ReconciliationAlarm>();
        data.reconciliations = ScopedTask{reconcile_when_due(handle, data.session.network, data.alarm)};
    }
    co_await enter_synchronisation(handle);
    log.info("Control command connection is now fully synchronized and established.");

    const auto network = (co_await read_connection(handle))->data<ControlCommandsData>()->session.network;
    co_await pub_sub::publish(ControlCommandsReadyEvent{handle, network});
    // This also sets off the commands that have been waiting for the login.
    const auto ignore_count = [](ConnectionHandle, std::string) -> Task<> { co_return; };
    co_await append_command(network, {"getinfo circuit-status", ignore_count}, Origin::login_count);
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
    // A line that comes before the front went out, such as a second answer to the command before it, answers nothing.
    if (!access.data.front_written || access.data.awaiting_write) co_return std::nullopt;
    if (access.data.reply.size() > max_message_size) {
        log.error("Dropping the control connection: reply longer than {} bytes", max_message_size);
        close_then_apply_reconnection_policy(*access.connection);
        co_return std::nullopt;
    }

    auto reply = access.data.reply.add(line);
    if (!reply) {
        log.debug("Got an incomplete response. Lines were:\n===\n{}\n===", in_quotes(redact_keys(line)));
        co_return std::nullopt;
    }
    log.debug("Complete! : Some({})", in_quotes(redact_keys(*reply)));
    Answered answered{access.queue->pop_front(*reply, Clock::now()), std::move(*reply)};
    access.data.alarm->look_at(*access.queue);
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
        .written = note_written,
    };
    return control_port::make_control_connection(control_port, handlers,
                                                 ControlCommandsData{.session = {.network = std::move(network)}});
}

bool is_logged_in(const Connection& connection) {
    return connection.state == connection::ConnectionState::established &&
           connection.data<ControlCommandsData>()->state == ControlCommandState::synchronisation;
}

Task<Result<>> queue_control_command(std::string network, CurrentCommand command) {
    return append_command(std::move(network), std::move(command), Origin::change);
}

Task<Result<>> queue_control_commands(std::string network, std::vector<CurrentCommand> commands) {
    return append_commands(std::move(network), std::move(commands), Origin::change);
}

Task<Result<>> queue_from_state(std::string network, Restatement restate) {
    auto networks = co_await write_networks();
    auto* entry = find_network(*networks, network);
    if (!entry) {
        const auto failure = fail("Network {} not found for restating its daemon's state", network);
        log.error("{}", failure.error());
        co_return failure;
    }
    const ConnectionHandle handle = entry->control_commands;
    std::vector<CurrentCommand> gave_way;
    const auto& queue = entry->command_queue;
    const auto commands = restate(queue.state(), queue.held(), queue.unconfirmed());
    for (const auto& text : commands) {
        std::ranges::move(entry->command_queue.push_back({text, generic_response_callback}, Origin::restatement),
                          std::back_inserter(gave_way));
    }
    log.debug("Added {} control commands that restate the daemon's state to the commands queue: {}.", commands.size(),
              describe(entry->command_queue));
    if (!gave_way.empty()) log.debug("Dropped {} unsent commands that the restatement says again.", gave_way.size());
    networks.release();
    co_await run_dropped(std::move(gave_way));
    if (handle) co_await write_front_if_due(handle);
    co_return ok;
}

}  // namespace zolvcore::network::protocol::control_commands
