#include "zolvcore/ipc/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <map>
#include <mutex>
#include <random>

#include "base/async/agent_strand.hpp"
#include "base/async/byte_budget.hpp"
#include "base/async/byte_rate.hpp"
#include "base/async/condition.hpp"
#include "base/async/keyed_turns.hpp"
#include "base/async/lock.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/at_end.hpp"
#include "base/json.hpp"
#include "base/net/departures.hpp"
#include "base/text.hpp"
#include "logging/debug_form.hpp"
#include "zolvcore/ipc/broadcast.hpp"
#include "zolvcore/ipc/gui_sessions.hpp"
#include "zolvcore/ipc/limits.hpp"
#include "zolvcore/ipc/protocol.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::ipc {
namespace {

constexpr logging::Target log{"zolvcore::ipc::server::server"};

/// `client` is its address, and its user once known.
void log_dismissal(const ConnectionQuota::Place& place, std::string_view client) {
    if (place.is_displaced()) {
        log.info("IPC client {} gave way to a newer connection of its user. Discarded.", client);
    } else {
        log.info("IPC client {} did not log in within {} s. Discarded.", client, login_time_limit.count());
    }
}

/// What the lingering clients of each user may make the endpoint read and throw away, all together: as much as one
/// client may.
ByteRate& lingering_discards() {
    static auto* const discards = new ByteRate{WebSocket::linger_size, WebSocket::linger_time};
    return *discards;
}

/// What runs on of each user's commands after their clients have gone, having given back their places: as many as
/// the user's connections can have running.
KeyedTurns& commands_of_the_gone() {
    static auto* const turns = new KeyedTurns{connections_per_user};
    return *turns;
}

bool is_graphical_login(const RequestMessage& request) {
    return request.command == "connection" && !is_command_line_client(request.data());
}

/// The graphical logins of each user: one at a time, and `refused_login_spacing` apart.
struct GraphicalLogins {
    KeyedTurns turns{1};
    std::mutex mutex;
    /// Under the lock: the last of each user's, of those within the spacing.
    std::map<std::uint64_t, Instant> last;
};

/// Ends once the spacing has passed since the last graphical login of the user whose key it is, and takes this one
/// for the last. A graphical client of a user that has one already is refused, and may try again as often as it
/// likes, on the same connection or on new ones: each try costs the agent a refusal, its record and an event for the
/// user's graphical client, so a user whose clients try without end is refused a hundred times a second at most. A
/// login after a pause waits for nothing.
Task<> space_graphical_login(std::uint64_t user) {
    static auto* const logins = new GraphicalLogins;
    const auto turn = co_await logins->turns.take(user);
    Instant due;
    {
        const std::lock_guard lock{logins->mutex};
        if (const auto last = logins->last.find(user); last != logins->last.end()) {
            due = last->second + refused_login_spacing;
        }
    }
    if (const auto now = Clock::now(); now < due) co_await sleep_for(due - now);
    const std::lock_guard lock{logins->mutex};
    const Instant now = Clock::now();
    std::erase_if(logins->last, [&](const auto& login) { return login.second + refused_login_spacing <= now; });
    logins->last[user] = now;
}

/// The key of a user's budget and turns.
std::uint64_t user_key(const ConnectionQuota::User& user) {
    // Beyond every user id, for the clients whose socket the kernel could not name, which share one quota too.
    constexpr std::uint64_t unknown_creator = std::uint64_t{1} << 32;
    return user.value_or(unknown_creator);
}

class IpcSession {
public:
    IpcSession(const Endpoint& endpoint, WebSocket socket, std::string peer, OsUser user, ConnectionQuota::Place place,
               Instant login_deadline)
        : endpoint_(endpoint),
          socket_(std::move(socket)),
          peer_(std::move(peer)),
          user_(std::move(user)),
          place_(std::move(place)),
          login_deadline_(login_deadline) {
        socket_.limit_messages(largest_message_before_login);
        socket_.share_turns(long_message_charges());
        socket_.limit_writes(client_pace);
    }

    Task<> run() {
        log.debug("WebSocket connection accepted from client {} (User: {})", peer_, logging::debug_form(user_));
        co_await serve();
        log.debug("WebSocket connection closed for: {}", peer_);
        // Before any lingering: a graphical client that was refused may come back at once, and must find its slot.
        if (holds_gui_slot_) co_await on_agent_strand(give_back_gui_slot(user_));
        if (refused_) co_await linger();
    }

private:
    /// Each pass serves one request or one event. Neither has priority: when both are ready, chance picks.
    Task<> serve() {
        while (true) {
            // A newcomer may have taken the place while a login was being read, when nothing watches for it; and
            // messages that keep coming must not keep a client that has not logged in past its deadline.
            if (place_.is_displaced() || is_past_login_deadline()) co_return co_await dismiss();
            const bool has_message = socket_.has_message();
            if (has_event() && (!has_message || heads())) {
                if (const auto forwarded = co_await forward_event(); !forwarded) {
                    const Error& error = forwarded.error();
                    log.error("Error sending broadcast message to {}: {}{}", peer_, error, cut_client(error));
                    co_return;
                }
                continue;
            }
            follow_events();
            auto next = co_await race(socket_.receive(), events_.wait_for_unread(), dismissal());
            if (next.index() == 2) co_return co_await dismiss();
            auto* received = std::get_if<0>(&next);
            if (!received) continue;

            Result<> handled = fail("Disconnected");
            if (*received) {
                std::optional<WebSocket::Message>& message = **received;
                if (!message) co_return;
                handled = co_await handle_ipc_message(std::move(*message));
            } else {
                // A message past the limit, or too slow, may have been refused with a close.
                refused_ = true;
                if (received->error().cause == std::errc::timed_out) {
                    co_return log.info("IPC client {} closed: {}. Discarded.", client(), received->error());
                }
            }
            if (!handled) {
                log.error("Error handling websocket message: {}{}", handled.error(), cut_client(handled.error()));
                co_return;
            }
        }
    }

    static Task<> give_back_gui_slot(OsUser user) {
        release_gui_session(user);
        co_await pub_sub::publish(GuiSessionClosedEvent{std::move(user)});
    }

    static bool heads() {
        thread_local std::minstd_rand coin{std::random_device{}()};
        return std::bernoulli_distribution{}(coin);
    }

    /// Ends when the client has not logged in in time, or has given way to a newer connection of its user. A client
    /// that has shown the token and was refused (a second graphical client) may try again for as long as it likes,
    /// still in its user's quota; only a newer connection of its user can take its place.
    Task<> dismissal() const {
        // One that has gone has given its place back, and only waits for its command's end.
        if (authenticated_ || has_gone_) return sleep_forever();
        return token_shown_ ? place_.displacement() : place_.dismissal(login_deadline_);
    }

    bool is_past_login_deadline() const { return !authenticated_ && !token_shown_ && Clock::now() >= login_deadline_; }

    /// At once, even while a write to the client is stuck, an answer to its ping included: a client sent away holds
    /// nothing from then on.
    Task<> dismiss() {
        log_dismissal(place_, client());
        const auto reason = place_.is_displaced() ? "Too many IPC connections of this user" : "IPC login timed out";
        co_await socket_.close_or_cut(WebSocket::CloseCode::policy_violation, reason);
    }

    /// Only the events that this client may be sent wake it: those of others cost it nothing.
    void follow_events() {
        if (authenticated_) events_.follow(user_, subscribed_);
    }

    /// From before its command runs: an event of a subscription that it asks for, sent while its reply is being built,
    /// reaches the client right after the reply. The follow after the reply settles what is followed. A login needs
    /// none: it subscribes to nothing, and a session follows nothing before it.
    void follow_requested_events(const RequestMessage& request) {
        if (!authenticated_ || request.command != "subscription") return;
        std::set<std::string> followed = subscribed_;
        add_requested_subscriptions(request, endpoint_.tables.subscriptions, followed);
        events_.follow(user_, followed);
    }

    /// Whether an event that this client is to see is waiting; those it is not to see go meanwhile.
    bool has_event() {
        while (!next_event_) {
            auto event = events_.take_unread();
            if (!event) return false;
            if (is_entitled_to(*event)) next_event_ = std::move(event);
        }
        return true;
    }

    /// One at a time, so that a client that stops reading holds on to one event at most. Its copy is charged to the
    /// user until the client has taken it, and makes the user's long messages wait; it never waits itself, since the
    /// session may hold the room that it would wait for (its next message arrives meanwhile).
    Task<Result<>> forward_event() {
        const auto event = std::exchange(next_event_, nullptr);
        const auto charge = endpoint_.budget->force(budget_key(), event->payload.size(), taken_from_now());
        co_return co_await send(event->payload, charge);
    }

    bool is_entitled_to(const IpcEvent& event) const {
        if (!authenticated_ || (event.target_user && event.target_user != user_)) return false;
        const auto link = endpoint_.event_links.find(event.event);
        return link != endpoint_.event_links.end() && link->second == event.subscription &&
               subscribed_.contains(event.subscription);
    }

    /// The close must reach a refused client before its connection goes, so it lingers a moment. It keeps its place
    /// in its user's quota meanwhile, as the first to give way, and is cut at once when a newer client of its user
    /// takes it; and what all lingering clients of its user make the endpoint throw away is bounded together.
    Task<> linger() {
        place_.linger();
        auto may_discard = [key = budget_key()](std::size_t bytes) { return lingering_discards().spend(key, bytes); };
        const auto lingered = co_await race(socket_.linger(std::move(may_discard)), place_.displacement());
        if (lingered.index() == 0) co_return;
        log_dismissal(place_, client());
        socket_.cut();
    }

    /// Its address and user, for the records of its dismissal.
    std::string client() const { return fmt::format("{} (User: {})", peer_, logging::debug_form(user_)); }

    /// For the record of a failure: which client was cut, if the failure was that it fell behind the pace or had to
    /// give way to its user's other sessions.
    std::string cut_client(const Error& error) const {
        if (error.cause != std::errc::timed_out && error.cause != std::errc::no_buffer_space) return {};
        return fmt::format("; IPC client {} cut", client());
    }

    /// A failure ends the session.
    Task<Result<>> handle_ipc_message(WebSocket::Message message) {
        // A long message keeps its charge to its user's budget (its turn) until its reply has been built: the text, and
        // the request read from it, are held until then.
        // Its place in the quota and its login deadline hold meanwhile: the next pass dismisses it.
        // A short one that goes ahead past its user's budget keeps its place there until its reply has been taken.
        KeyedTurns::Turn turn;
        KeyedTurns::Turn past_budget;
        const bool is_short = message.payload.size() <= free_message_size;
        if (!co_await take_answering_turn_with_room(turn, is_short, past_budget)) co_return ok;
        std::size_t parsed_size = 0;
        auto request = co_await read(std::exchange(message.payload, {}), parsed_size);
        if (!request) co_return ok;
        // What the request holds, charged until its reply has been built, however long its command waits for others
        // meanwhile. Forced, for its room was waited for before it was read: a user's parsed requests pass its budget
        // by what its answering turns read at once, and no more.
        auto parsed = endpoint_.budget->force(budget_key(), parsed_size);
        if (!*request) {
            const Violation& violation = request->error();
            const auto closed = co_await socket_.close(violation.code, violation.reason);
            refused_ = true;
            co_return closed ? fail(violation.reason) : closed;
        }

        // A session whose place was taken meanwhile is answered by its dismissal, at the top of the next pass.
        if (place_.is_displaced()) co_return ok;
        if (is_graphical_login(**request)) {
            // Without its turn meanwhile, which its user's other sessions may need.
            turn = {};
            const auto spaced = co_await race(space_graphical_login(budget_key()), dismissal());
            if (spaced.index() == 1) co_return ok;
        }
        follow_requested_events(**request);
        std::optional<Json> result = co_await run_command(**request, turn);
        if (!turn && !co_await take_answering_turn(turn)) co_return ok;
        std::string reply = co_await write_answer(std::move(**request), std::move(result), is_short);
        // Before the reply that tells the client of its login or its subscriptions: an event sent once it has read it
        // must reach it.
        follow_events();
        // Done with, however long the client takes to read the reply.
        message = {};
        if (!has_gone_ && place_.is_displaced()) co_return ok;
        // Forced, for its room was waited for before its request was read: a user's replies pass its budget by what
        // its answering turns built at once, and no more. The turn ends with the charge, not when the client has
        // taken the reply: a client that reads slowly then holds its user's bytes, and no turn of its user's other
        // sessions.
        const auto charge = endpoint_.budget->force(budget_key(), reply.size(), taken_from_now());
        turn = {};
        // The request went with the building of its reply.
        parsed = {};
        auto sent = co_await send(std::move(reply), charge);
        // Its client has ended its stream: the session ends with the reply, which reached it if it still reads.
        if (has_gone_) co_return fail("Disconnected");
        co_return sent;
    }

    /// Nothing when the text is no UTF-8, which is no request and has no answer.
    /// `parsed_size`: what the request read holds in memory.
    Task<std::optional<std::expected<RequestMessage, Violation>>> read(std::string text, std::size_t& parsed_size) {
        const auto required_token = authenticated_ ? std::nullopt : std::optional<std::string_view>{endpoint_.token};
        const auto parse = [&]() -> std::optional<std::expected<RequestMessage, Violation>> {
            if (!is_utf8(text)) return std::nullopt;
            auto read = read_request(text, required_token);
            // Freeing a long text takes long too.
            std::string{}.swap(text);
            if (read) parsed_size = memory_held(*read);
            return read;
        };
        // A short text, such as a login, is read in less time than a hand-over to another thread takes. A long one
        // goes to the blocking pool, because anyone can send a text that takes a worker thread seconds to read, in its
        // user's turn with the other users' long ones.
        std::optional<std::expected<RequestMessage, Violation>> request;
        if (text.size() <= free_message_size) {
            request = parse();
        } else {
            const auto turn = co_await take_long_work();
            request = co_await blocking(parse);
        }
        token_shown_ |= required_token && request && *request;
        co_return request;
    }

    /// One of the turns of this session's user at the work that costs the agent a multiple of a message's size: reading
    /// a request, building its result and writing its reply, until the reply is charged to the user. Not a command's
    /// waiting for others, nor the client's reading. So the sessions of one user, however many, cost only so much at
    /// once. False when the session was dismissed meanwhile.
    Task<bool> take_answering_turn(KeyedTurns::Turn& turn) const {
        auto taken = co_await race(endpoint_.answering->take(budget_key()), dismissal());
        if (taken.index() == 1) co_return false;
        turn = std::get<0>(std::move(taken));
        co_return true;
    }

    /// An answering turn, once its user is within its budget: so a user past it reads no more long requests until its
    /// own earlier costs are done with. A short request goes ahead meanwhile with one of its user's few places past the
    /// budget, `past_budget`: the graphical client's, or a login, must not wait for its user's other sessions to read
    /// their long replies. The room is awaited without a turn, for the requests that hold the room may wait for a turn
    /// to write their replies; and looked at again once the turn is taken, for others may have filled it meanwhile.
    Task<bool> take_answering_turn_with_room(KeyedTurns::Turn& turn, bool is_short,
                                             KeyedTurns::Turn& past_budget) const {
        while (true) {
            // Nothing is charged: this waits only for what the user holds to come within the budget. Of the two ready
            // at once, the room wins, and the place goes back.
            auto room =
                co_await race(endpoint_.budget->charge(budget_key(), 0), take_place_past_budget(is_short), dismissal());
            if (room.index() == 2) co_return false;
            if (room.index() == 1) past_budget = std::get<1>(std::move(room));
            if (!co_await take_answering_turn(turn)) co_return false;
            if (past_budget || endpoint_.budget->held(budget_key()) <= endpoint_.budget->per_key()) co_return true;
            turn = {};
        }
    }

    /// Never, for a long request.
    Task<KeyedTurns::Turn> take_place_past_budget(bool is_short) const {
        if (!is_short) co_await sleep_forever();
        co_return co_await endpoint_.past_budget->take(budget_key());
    }

    /// Runs the command with the session's turn. Nothing when the command table has no such word. A command that has
    /// not ended within a moment waits for others (a manager, a daemon or a lock), so it gives the turn back: its
    /// user's other sessions, and that user's next logins, must not wait for that. One that builds a large result,
    /// which is done at once, keeps the turn. Meanwhile the session watches for its client's going.
    Task<std::optional<Json>> run_command(const RequestMessage& request, KeyedTurns::Turn& turn) {
        std::optional<Json> result;
        bool ended = false;
        Condition ending;
        std::vector<Task<>> all;
        all.push_back(run_to_end(request, result, ended, ending));
        all.push_back(give_way_unless_ended(turn, ended, ending));
        all.push_back(leave_if_gone_before(ended, ending));
        co_await join_all(std::move(all));
        co_return result;
    }

    Task<> run_to_end(const RequestMessage& request, std::optional<Json>& result, bool& ended, Condition& ending) {
        result = co_await run_command(request);
        ended = true;
        ending.notify_all();
    }

    static Task<> give_way_unless_ended(KeyedTurns::Turn& turn, const bool& ended, Condition& ending) {
        co_await with_timeout(command_time_in_turn, ending.wait_until([&ended] { return ended; }));
        if (!ended) turn = {};
    }

    /// A client that closes or resets its connection while its command runs, a graphical client that crashed say,
    /// gives back at once its graphical slot and its place in its user's quota: it must be able to come back at once,
    /// and its places must not wait for a manager that may never answer. Only the end of the connection is looked
    /// for: a request that it sent meanwhile is read afterwards, as ever. The command goes on to its end, since it may
    /// have changed agent state halfway. Its reply still goes out, and the session ends with it: a client that has
    /// only ended its side of the stream, which the kernel cannot tell from one that has gone, still reads, and one
    /// that has gone answers the reply's first bytes with a reset.
    Task<> leave_if_gone_before(const bool& ended, Condition& ending) {
        const auto first = co_await race(socket_.departure(), ending.wait_until([&ended] { return ended; }));
        if (first.index() != 0) co_return;
        // So many at most, or a user who connects, sends a command and goes, again and again, would have commands run
        // without end: the others keep their places until their commands end, as those of a client still there do.
        auto left = co_await with_timeout(0s, commands_of_the_gone().take(budget_key()));
        if (!left) co_return;
        command_of_the_gone_ = std::move(*left);
        has_gone_ = true;
        log.debug("IPC client {} has gone while its command runs. Its places are given back.", client());
        place_.leave();
        if (std::exchange(holds_gui_slot_, false)) co_await on_agent_strand(give_back_gui_slot(user_));
    }

    /// How much the client takes from now on, for a charge of what it is sent to give way by.
    ByteBudget::Taken taken_from_now() const {
        auto progress = socket_.progress();
        const std::uint64_t start = progress();
        return [progress = std::move(progress), start] {
            const std::uint64_t now = progress();
            return now > start ? now - start : 0;
        };
    }

    /// The user whose budget and turns this session's costs go to.
    std::uint64_t budget_key() const { return user_key(place_.user()); }

    /// A message past the free size takes room for the longest there may be from its user's budget, and must then
    /// arrive in time: so a user's messages that stall midway hold up only that user's.
    std::shared_ptr<MessageTurns> long_message_charges() const {
        auto take = [budget = endpoint_.budget, key = budget_key()] { return budget->charge(key, largest_message); };
        return std::make_shared<MessageTurns>(std::move(take), free_message_size, client_pace);
    }

    /// A long request's reply is written, and the request freed, in its user's turn with the other users' long
    /// messages.
    Task<std::string> write_answer(RequestMessage request, std::optional<Json> result, bool is_short) {
        const auto turn = is_short ? Turns::Turn{} : co_await take_long_work();
        // Off the strand too: a reply repeats parts of its request, and even freeing a large one takes long.
        co_return co_await blocking([&] {
            const RequestMessage answered = std::move(request);
            if (result) return write_reply(answered, "data", std::move(*result));
            if (answered.command == "subscription") {
                return subscribe(answered, endpoint_.tables.subscriptions, subscribed_);
            }
            return write_reply(answered, "error", {{"reason", "Command not found"}});
        });
    }

    Task<Turns::Turn> take_long_work() const { return Turns::take(endpoint_.long_work, budget_key()); }

    /// Nothing when the command table has no such word.
    Task<std::optional<Json>> run_command(const RequestMessage& request) {
        const CommandTable& commands = endpoint_.tables.commands;
        const auto handler = commands.find(request.command);
        if (handler == commands.end()) co_return std::nullopt;

        const IpcRequest call{request.data(), user_};
        Json result = co_await on_agent_strand(call_handler(handler->second, call));
        if (request.command == "connection" && bool_member(result, "connected") == true) {
            // Never cleared: logging in again as a command-line client does not give the slot back. A client that has
            // gone meanwhile gives it back as its session ends, right after this.
            holds_gui_slot_ |= !is_command_line_client(request.data());
            // Only a session that its user's quota counts may stay: one displaced meanwhile is dismissed instead.
            if (has_gone_ || !place_.admit()) co_return std::make_optional(std::move(result));
            authenticated_ = true;
            socket_.limit_messages(largest_message);
        }
        co_return std::make_optional(std::move(result));
    }

    /// Invoked on the agent strand, where the handler's work begins.
    static Task<Json> call_handler(IpcCommandHandler handler, const IpcRequest& call) {
        co_return co_await handler(call);
    }

    /// A client that is to be dismissed meanwhile is no longer waited for: the next pass dismisses it. One that has
    /// stalled while its user's other sessions wait for room in their budget may be told to give way: it is cut.
    Task<Result<>> send(std::string text, const ByteBudget::Yielding& charge) {
        auto sent =
            co_await race(socket_.send(WebSocket::Kind::text, std::move(text)), dismissal(), charge.told_to_give_way());
        if (auto* outcome = std::get_if<0>(&sent)) co_return std::move(*outcome);
        if (sent.index() == 1) co_return ok;
        socket_.cut();
        co_return fail(
            Error{fmt::format("it took less than {} bytes in {} s of what it was sent while its user's "
                              "sessions waited for room in their {} MiB, and had taken least of it",
                              stalled_reader.least,
                              std::chrono::duration_cast<std::chrono::seconds>(stalled_reader.within).count(),
                              endpoint_.budget->per_key() >> 20),
                  std::make_error_code(std::errc::no_buffer_space)});
    }

    const Endpoint& endpoint_;
    WebSocket socket_;
    const std::string peer_;
    const OsUser user_;
    Broadcast::Reader events_{ipc_broadcast()};
    /// Taken from the broadcast, and not yet sent.
    Broadcast::EventPtr next_event_;
    ConnectionQuota::Place place_;
    const Instant login_deadline_;
    std::set<std::string> subscribed_;
    bool authenticated_ = false;
    /// A "connection" with the right token has been read, whether or not it was admitted.
    bool token_shown_ = false;
    bool holds_gui_slot_ = false;
    /// The client was sent a close for what it sent, which must reach it before the connection goes.
    bool refused_ = false;
    /// The client closed or reset its connection while its command ran: the session has given back its places, and
    /// only waits for the command's end to write its reply.
    bool has_gone_ = false;
    /// Once it has given back its places, whatever its command holds meanwhile.
    KeyedTurns::Turn command_of_the_gone_;
};

}  // namespace

Task<std::optional<TcpSocketEntry>> find_client_socket(const TcpStream& connection, const SocketAddress& endpoint) {
    // Both ends, not the port alone: anyone can bind another user's port number on another loopback address.
    const auto socket = co_await find_tcp_socket(connection.peer(), endpoint, connection.descriptor());
    co_return socket ? *socket : std::nullopt;
}

/// Beside every other session's search: each waits for one of its creator's turns. So a user who floods the endpoints,
/// from processes with many descriptors, holds up only their own searches.
Task<OsUser> find_client_user(std::optional<TcpSocketEntry> socket) {
    static auto* const searches = new KeyedTurns{searches_per_user};
    if (!socket) co_return std::nullopt;
    const auto turn = co_await searches->take(socket->creator);
    co_return co_await blocking([&] { return find_holding_user(*socket); });
}

namespace {

/// Logs why, when there is no WebSocket to be had. `user` is the creator of the client's socket, one of whose turns the
/// TLS handshake waits for once the client has begun it: its crypto costs milliseconds, so a user who floods the
/// endpoint with hellos holds up only their own handshakes, however many users do, and a client that has sent nothing
/// holds up nobody's.
Task<std::optional<WebSocket>> shake_hands(const Endpoint& endpoint, TcpStreamPtr connection, const std::string& peer,
                                           ConnectionQuota::User user) {
    StreamPtr stream;
    if (endpoint.tls) {
        static auto* const handshakes = new KeyedTurns{handshakes_per_user};
        co_await connection->await_data();
        const auto turn = co_await handshakes->take(user_key(user));
        auto secured = co_await endpoint.tls->accept(std::move(connection));
        if (!secured) {
            log.error("Unable to establish TLS with {}: {}. Discarded.", peer, secured.error());
            co_return std::nullopt;
        }
        stream = std::move(*secured);
    } else {
        stream = std::move(connection);
    }
    // Clients send each message as one frame.
    auto socket = co_await WebSocket::accept(std::move(stream), max_message_size);
    if (!socket) {
        log.error("Unable to accept the incoming connection from {}: {}. Discarded.", peer, socket.error());
        co_return std::nullopt;
    }
    co_return std::move(*socket);
}

/// The search of the creator's processes, the handshakes, and the session.
Task<> serve_connection(std::shared_ptr<const Endpoint> endpoint, TcpStreamPtr stream, std::string peer,
                        std::optional<TcpSocketEntry> socket, ConnectionQuota::Place place, Instant login_deadline) {
    auto found = co_await race(find_client_user(socket), place.dismissal(login_deadline));
    if (found.index() == 1) {
        // Before its name is known, a client is named by the id of its socket's creator.
        const auto creator = place.user() ? fmt::format("{}", *place.user()) : std::string{"unknown"};
        co_return log_dismissal(place, fmt::format("{} (User id: {})", peer, creator));
    }
    const OsUser user = std::get<0>(std::move(found));
    if (user) log.debug("IPC client trying to connect ADDRESS={} USER={}", peer, *user);

    auto shaken =
        co_await race(shake_hands(*endpoint, std::move(stream), peer, place.user()), place.dismissal(login_deadline));
    if (shaken.index() == 1) {
        co_return log_dismissal(place, fmt::format("{} (User: {})", peer, logging::debug_form(user)));
    }

    if (auto& websocket = std::get<0>(shaken)) {
        IpcSession session{*endpoint, std::move(*websocket), peer, user, std::move(place), login_deadline};
        co_await session.run();
    }
}

}  // namespace

Task<> handle_ipc_connection(std::shared_ptr<const Endpoint> endpoint, TcpStreamPtr stream, Turns::Turn unidentified) {
    std::string peer = stream->peer().to_string();
    log.debug("Incoming TCP connection from: {}", peer);
    // An event that follows a reply should not wait for the reply's acknowledgement.
    std::ignore = stream->set_option(IPPROTO_TCP, TCP_NODELAY, 1);
    std::ignore = stream->set_option(SOL_SOCKET, SO_SNDBUF, send_buffer_size);

    // The quota is entered as soon as the kernel names the socket's creator, before the costly search of their
    // processes, so that the connections waiting for it are bounded too. Until then the connection holds one of the
    // turns that all unidentified clients share; one of its user's that gives way to it keeps that turn until it has
    // closed.
    const auto socket = co_await find_client_socket(*stream, endpoint->address);
    // One that has reset its connection meanwhile, or closed it with nothing asked, costs nobody a place, a handshake
    // or a record. One that only ended its stream after its requests is answered, without a user if it was not found.
    if (!socket && has_left_nothing_to_answer(stream->descriptor())) {
        co_return log.debug("IPC client {} left before its user was known. Discarded.", peer);
    }
    auto place = endpoint->quota->enter(creator_of(socket), std::make_shared<Turns::Turn>(std::move(unidentified)));
    if (!place) {
        log.warn("IPC client {} refused: its user holds {} logged-in connections already", peer, connections_per_user);
        co_return;
    }
    const Instant login_deadline = Clock::now() + login_time_limit;
    co_await serve_connection(std::move(endpoint), std::move(stream), std::move(peer), socket, std::move(*place),
                              login_deadline);
}

}  // namespace zolvcore::ipc
