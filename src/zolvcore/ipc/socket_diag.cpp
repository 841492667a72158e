#include "zolvcore/ipc/socket_diag.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <concepts>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <variant>

#include "base/async/condition.hpp"
#include "base/async/runtime.hpp"
#include "base/at_end.hpp"
#include "base/net/departures.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace zolvcore::ipc {
namespace {

using namespace std::chrono_literals;

constexpr logging::Target log{"zolvcore::ipc::server::server"};

constexpr std::uint32_t sequence = 1;
constexpr std::uint32_t probe_sequence = 2;
/// The kernel answers before the request's send returns; this only guards against a kernel that does not.
constexpr auto patience = 1s;

struct Query {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

Query query_for(const sockaddr_in& local, const sockaddr_in& remote) {
    Query query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the kernel looks the one socket up in its hash, rather than walking every socket.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = sequence;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = 1U << TCP_ESTABLISHED;
    inet_diag_sockid& id = query.request.id;
    id.idiag_sport = local.sin_port;
    id.idiag_src[0] = local.sin_addr.s_addr;
    id.idiag_dport = remote.sin_port;
    id.idiag_dst[0] = remote.sin_addr.s_addr;
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return query;
}

/// The IPv4 address that a socket of the family has, given in the kernel's four words.
std::optional<std::uint32_t> ipv4_of(std::uint8_t family, const std::uint32_t (&words)[4]) {
    if (family == AF_INET) return words[0];
    // An IPv6 socket that speaks IPv4 has the address in its last word, after ::ffff.
    if (family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff)) return words[3];
    return std::nullopt;
}

/// Whether the answer is about the very socket asked for. When no connection has those ends, the kernel may answer
/// with a socket that listens on the local one.
bool is_about(const inet_diag_msg& answer, const inet_diag_sockid& asked) {
    const inet_diag_sockid& told = answer.id;
    return answer.idiag_state == TCP_ESTABLISHED && told.idiag_sport == asked.idiag_sport &&
           told.idiag_dport == asked.idiag_dport &&
           ipv4_of(answer.idiag_family, told.idiag_src) == asked.idiag_src[0] &&
           ipv4_of(answer.idiag_family, told.idiag_dst) == asked.idiag_dst[0];
}

template <class Record>
std::optional<Record> take_record(ByteReader& reader) {
    const auto bytes = reader.take(sizeof(Record));
    if (!bytes) return std::nullopt;
    Record record;
    std::memcpy(&record, bytes->data(), sizeof record);
    return record;
}

/// The messages of one datagram that answer the sequence number, each with its type and body.
template <class Visit>
Result<bool> for_each_message(ByteView datagram, std::uint32_t asked, Visit visit) {
    ByteReader messages{datagram};
    while (const auto header = take_record<nlmsghdr>(messages)) {
        const std::size_t length = header->nlmsg_len;
        const auto body = length < sizeof *header ? std::nullopt : messages.take(length - sizeof *header);
        if (!body) return fail("Truncated socket diagnostics");
        messages.take(std::min(NLMSG_ALIGN(length) - length, messages.remaining()));
        if (header->nlmsg_seq != asked) continue;
        if (visit(header->nlmsg_type, *body)) return true;
    }
    return false;
}

/// The kernel's error in an error message or at the end of a dump; 0 when it names none.
int error_in(std::uint16_t type, ByteView body) {
    ByteReader fields{body};
    if (type == NLMSG_ERROR) {
        const auto error = take_record<nlmsgerr>(fields);
        return error ? error->error : -EPROTO;
    }
    return take_record<int>(fields).value_or(0);
}

/// An error of ENOENT when no socket has those ends, or when the kernel has no TCP socket diagnostics.
Result<std::optional<TcpSocketEntry>> read_answer(ByteView datagram, const inet_diag_sockid& asked) {
    std::optional<Result<std::optional<TcpSocketEntry>>> found;
    const auto read = for_each_message(datagram, sequence, [&](std::uint16_t type, ByteView body) {
        if (type == NLMSG_ERROR) {
            const int error = error_in(type, body);
            if (error < 0) found = fail_errno(-error);
            return error < 0;
        }
        if (type != SOCK_DIAG_BY_FAMILY) return false;
        ByteReader fields{body};
        const auto answer = take_record<inet_diag_msg>(fields);
        if (!answer) return false;
        found = is_about(*answer, asked) ? std::optional{TcpSocketEntry{answer->idiag_inode, answer->idiag_uid}}
                                         : std::nullopt;
        return true;
    });
    if (!read) return fail(read.error());
    if (found) return *found;
    return fail("No socket diagnostics in the kernel's answer");
}

Result<> send_to_kernel(const UniqueFd& diag, const Query& query) {
    sockaddr_nl kernel{.nl_family = AF_NETLINK};
    const auto* to = reinterpret_cast<const sockaddr*>(&kernel);
    if (TEMP_FAILURE_RETRY(::sendto(diag.get(), &query, sizeof query, 0, to, sizeof kernel)) < 0) return fail_errno();
    return ok;
}

/// One datagram from the kernel into `buffer`; the bytes received.
Result<ByteView> receive_from_kernel(const UniqueFd& diag, std::span<std::uint8_t> buffer) {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    auto* from = reinterpret_cast<sockaddr*>(&sender);
    const ssize_t size =
        TEMP_FAILURE_RETRY(::recvfrom(diag.get(), buffer.data(), buffer.size(), MSG_TRUNC, from, &sender_size));
    if (size < 0) return fail_errno();
    if (static_cast<std::size_t>(size) > buffer.size()) return fail("Socket diagnostics too large");
    if (sender.nl_pid != 0) return fail("Socket diagnostics not from the kernel");
    return ByteView{buffer.data(), static_cast<std::size_t>(size)};
}

/// The query, and the kernel's answer to it: an entry with a few attributes, or an error. Waits as the socket does.
Result<std::optional<TcpSocketEntry>> exchange(const UniqueFd& diag, const Query& query) {
    if (auto sent = send_to_kernel(diag, query); !sent) return fail(sent.error());
    std::array<std::uint8_t, 8192> buffer;
    const auto received = receive_from_kernel(diag, buffer);
    if (!received) return fail(received.error());
    return read_answer(*received, query.request.id);
}

/// Whether the kernel can answer about TCP sockets at all, which an answer of ENOENT leaves open. Asks for every
/// socket in no state, so the kernel walks none.
Result<bool> has_tcp_diagnostics(const UniqueFd& diag) {
    Query probe{};
    probe.header.nlmsg_len = sizeof probe;
    probe.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    probe.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    probe.header.nlmsg_seq = probe_sequence;
    probe.request.sdiag_family = AF_INET;
    probe.request.sdiag_protocol = IPPROTO_TCP;
    if (auto sent = send_to_kernel(diag, probe); !sent) return fail(sent.error());

    // The end of the dump comes in the first datagram or two; the count only guards against a kernel that rambles.
    std::array<std::uint8_t, 8192> buffer;
    for (int datagram = 0; datagram < 16; ++datagram) {
        const auto received = receive_from_kernel(diag, buffer);
        if (!received) return fail(received.error());
        int error = 0;
        const auto ended = for_each_message(*received, probe_sequence, [&](std::uint16_t type, ByteView body) {
            if (type != NLMSG_DONE && type != NLMSG_ERROR) return false;
            error = error_in(type, body);
            return true;
        });
        if (!ended) return fail(ended.error());
        if (!*ended) continue;
        if (error == -ENOENT) return false;
        if (error < 0) return fail_errno(-error);
        return true;
    }
    return fail("No end to the kernel's socket diagnostics");
}

/// Exactly `digits` hex digits, as the kernel's tables write ports and the 32-bit words of addresses. A word's value
/// is printed as it lies in memory, in network order, so its bytes are the address's.
template <std::unsigned_integral T>
std::optional<T> parse_hex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return std::nullopt;
    T value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

/// "0100007F:D431", or its IPv6 form "0000000000000000FFFF00000100007F:D431" for a socket that speaks IPv4.
std::optional<std::pair<std::uint32_t, std::uint16_t>> read_table_address(std::string_view field) {
    const auto parts = split_once(field, ":");
    const auto port = parts ? parse_hex<std::uint16_t>(parts->second, 4) : std::nullopt;
    if (!port) return std::nullopt;

    const std::string_view address = parts->first;
    if (address.size() != 8 && address.size() != 32) return std::nullopt;
    std::array<std::uint32_t, 4> words{};
    for (std::size_t i = 0; i < address.size() / 8; ++i) {
        const auto word = parse_hex<std::uint32_t>(address.substr(i * 8, 8), 8);
        if (!word) return std::nullopt;
        words[i] = *word;
    }
    if (address.size() == 8) return std::pair{words[0], *port};
    std::uint32_t v6[4] = {words[0], words[1], words[2], words[3]};
    const auto ipv4 = ipv4_of(AF_INET6, v6);
    if (!ipv4) return std::nullopt;
    return std::pair{*ipv4, *port};
}

using Ends = std::pair<std::pair<std::uint32_t, std::uint16_t>, std::pair<std::uint32_t, std::uint16_t>>;

Ends ends_of(const sockaddr_in& local, const sockaddr_in& remote) {
    return {{local.sin_addr.s_addr, ntohs(local.sin_port)}, {remote.sin_addr.s_addr, ntohs(remote.sin_port)}};
}

/// The ends of the established socket of a row of a table that speaks IPv4, with its entry, or with nothing when the
/// entry cannot be read. Nothing for the row of any other socket, or for the header.
std::optional<std::pair<Ends, std::optional<TcpSocketEntry>>> read_row(std::string_view row) {
    enum Column : std::uint8_t { local_address = 1, remote_address = 2, state = 3, uid = 7, inode = 9 };
    // Split by hand: the kernel writes the rows in ASCII, and a table can hold many thousands of them.
    std::array<std::string_view, inode + 1> fields;
    std::size_t count = 0;
    for (std::size_t at = row.find_first_not_of(" \t"); at != std::string_view::npos && count < fields.size();
         at = row.find_first_not_of(" \t", at)) {
        const std::size_t end = std::min(row.find_first_of(" \t", at), row.size());
        fields[count++] = row.substr(at, end - at);
        at = end;
        // Most rows of a flood are of sockets that are closing.
        if (count == state + 1 && fields[state] != "01") return std::nullopt;
    }
    if (count <= inode) return std::nullopt;
    const auto own = read_table_address(fields[local_address]);
    const auto other = own ? read_table_address(fields[remote_address]) : std::nullopt;
    if (!other) return std::nullopt;
    const auto creator = parse_integer<std::uint32_t>(fields[uid]);
    const auto number = parse_integer<std::uint64_t>(fields[inode]);
    const bool readable = creator && number && *number != 0;
    return std::pair{Ends{*own, *other},
                     readable ? std::optional{TcpSocketEntry{.inode = *number, .creator = *creator}} : std::nullopt};
}

/// Hands `answer` the waiting of the row's ends, if any waits for them, with the row's entry, and takes those ends out;
/// so only the first row with them counts. Whether any ends are still waiting.
template <class Waiting, class Answer>
bool answer_row(std::string_view row, std::map<Ends, Waiting>& unanswered, const Answer& answer) {
    if (const auto socket = read_row(row)) {
        if (const auto asked = unanswered.find(socket->first); asked != unanswered.end()) {
            answer(asked->second, socket->second);
            unanswered.erase(asked);
        }
    }
    return !unanswered.empty();
}

const sockaddr_in& ipv4_form(const SocketAddress& address) {
    return *reinterpret_cast<const sockaddr_in*>(address.get());
}

bool are_ipv4(const SocketAddress& local, const SocketAddress& remote) {
    return local.family() == AF_INET && remote.family() == AF_INET;
}

/// Longer than any row of the tables, whose rows the kernel writes with fixed widths.
constexpr std::size_t longest_row = 4096;

/// A descriptor or memory short, which the next lookup may well not be.
bool is_of_the_moment(const Error& error) {
    return error.cause == std::errc::too_many_files_open || error.cause == std::errc::too_many_files_open_in_system ||
           error.cause == std::errc::no_buffer_space || error.cause == std::errc::not_enough_memory;
}

}  // namespace

std::optional<TcpSocketEntry> ask_socket_diagnostics_at_once(const SocketAddress& local, const SocketAddress& remote) {
    if (local.family() != AF_INET || remote.family() != AF_INET) return std::nullopt;
    const Query query = query_for(ipv4_form(local), ipv4_form(remote));
    const UniqueFd diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG)};
    if (!diag) return std::nullopt;
    const auto answer = exchange(diag, query);
    return answer ? *answer : std::nullopt;
}

Result<std::optional<TcpSocketEntry>> ask_socket_diagnostics(const SocketAddress& local, const SocketAddress& remote) {
    if (local.family() != AF_INET || remote.family() != AF_INET) return fail("Not an IPv4 socket");
    const Query query = query_for(ipv4_form(local), ipv4_form(remote));
    const UniqueFd diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (!diag) return fail_errno();
    const timeval limit{.tv_sec = std::chrono::seconds{patience}.count(), .tv_usec = 0};
    if (::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return fail_errno();
    auto answer = exchange(diag, query);
    if (answer || answer.error().cause != std::errc::no_such_file_or_directory) return answer;

    // What the kernel says both when no socket has those ends and when it cannot answer about TCP sockets.
    const auto has_diagnostics = has_tcp_diagnostics(diag);
    if (!has_diagnostics) return fail(has_diagnostics.error());
    if (!*has_diagnostics) return fail(no_socket_diagnostics);
    return std::nullopt;
}

std::optional<TcpSocketEntry> find_in_socket_tables(std::string_view tcp, std::string_view tcp6,
                                                    const SocketAddress& local, const SocketAddress& remote) {
    if (!are_ipv4(local, remote)) return std::nullopt;
    std::map<Ends, std::monostate> unanswered{{ends_of(ipv4_form(local), ipv4_form(remote)), {}}};
    std::optional<TcpSocketEntry> found;
    const auto take = [&](std::monostate, const std::optional<TcpSocketEntry>& entry) { found = entry; };
    for (const std::string_view table : {tcp, tcp6}) {
        for (const auto row : lines(table)) {
            if (!answer_row(row, unanswered, take)) return found;
        }
    }
    return found;
}

Result<> read_rows(const Path& path, const std::function<bool(std::string_view)>& row) {
    const UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!file) return fail_errno();
    // The row that the last read cut, unless it grew too long.
    std::string cut;
    bool too_long = false;
    std::array<char, 65536> chunk;
    while (true) {
        const ssize_t count = TEMP_FAILURE_RETRY(::read(file.get(), chunk.data(), chunk.size()));
        if (count < 0) return fail_errno();
        if (count == 0) {
            if (!cut.empty() && !too_long) row(cut);
            return ok;
        }
        std::string_view rest{chunk.data(), static_cast<std::size_t>(count)};
        for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            const std::string_view piece = rest.substr(0, end);
            rest.remove_prefix(end + 1);
            bool go_on = true;
            if (cut.empty() && !too_long) {
                if (piece.size() <= longest_row) go_on = row(piece);
            } else if (!too_long && cut.size() + piece.size() <= longest_row) {
                cut.append(piece);
                go_on = row(cut);
            }
            cut.clear();
            too_long = false;
            if (!go_on) return ok;
        }
        too_long = too_long || cut.size() + rest.size() > longest_row;
        if (too_long) {
            cut.clear();
        } else {
            cut.append(rest);
        }
    }
}

struct TcpSocketFinder::Lookup {
    Lookup(const SocketAddress& local, const SocketAddress& remote) : local(local), remote(remote) {}

    const SocketAddress local;
    const SocketAddress remote;
    /// Under the state's lock. The agent's end of the client's connection, which is the caller's, or -1: it is looked
    /// at only while the caller waits.
    int connection = -1;
    /// The caller still waits: its call has not ended, nor been cut short.
    bool awaited = true;
    std::optional<Answer> answer;
    Condition answered;
};

struct TcpSocketFinder::State {
    State(Ask ask, ReadRows read, AskAtOnce ask_at_once, Duration retry_after)
        : ask(std::move(ask)), read(std::move(read)), ask_at_once(std::move(ask_at_once)), retry_after(retry_after) {}

    /// Whether the diagnostics are to be asked, rather than the tables read for every lookup.
    bool diagnostics_serve() const { return Clock::now() >= tables_until.load(); }
    /// The diagnostics have answered.
    void note_answer();
    void note_failure(const Error& error);

    /// On the blocking pool, for one call at a time, until no lookup is left: so only that call ever touches the
    /// readings' own state below.
    void answer_all();
    /// The lookups that came since the last call; nothing, and no call is answering any more, when none came and
    /// none is left in the tables.
    std::optional<std::vector<std::shared_ptr<Lookup>>> take_coming();
    void take_in(const std::vector<std::shared_ptr<Lookup>>& lookups);
    void read_tables();
    /// Takes in the lookups that came meanwhile, and lets go of those whose clients have gone.
    void look_around();
    void let_go_of_the_gone();
    static void give(Lookup& lookup, Answer answer, std::mutex& mutex);

    const Ask ask;
    const ReadRows read;
    const AskAtOnce ask_at_once;
    const Duration retry_after;
    /// Until then every lookup goes to the tables. Written by the answering call only.
    std::atomic<Instant> tables_until{Instant{}};
    /// Set by a failure that may last and cleared by the next answer, so that the log tells each switch once.
    std::atomic<bool> falling_back = false;
    /// The same for a failure of the moment, such as a lack of descriptors, which only the lookups meanwhile meet.
    std::atomic<bool> failing_for_a_moment = false;

    std::mutex mutex;
    /// Under the lock.
    std::vector<std::shared_ptr<Lookup>> coming;
    bool answering = false;

    struct Waiting {
        std::shared_ptr<Lookup> lookup;
        /// It was there when the reading under way began, so it has been through every row when the reading ends.
        bool since_start = false;
    };
    /// The lookups that the tables are to answer, by the ends of their sockets.
    std::map<Ends, std::vector<Waiting>> unanswered;
};

TcpSocketFinder::TcpSocketFinder(Ask ask, ReadRows read, AskAtOnce ask_at_once, Duration retry_after)
    : state_(std::make_shared<State>(std::move(ask), std::move(read), std::move(ask_at_once), retry_after)) {}

Task<TcpSocketFinder::Answer> TcpSocketFinder::find(const SocketAddress& local, const SocketAddress& remote,
                                                    int connection) {
    // As the kernel answers within the request, on the caller's strand: no thread to hand it to and back.
    if (state_->ask_at_once && state_->diagnostics_serve()) {
        if (auto entry = state_->ask_at_once(local, remote)) {
            state_->note_answer();
            co_return std::move(entry);
        }
    }
    // A client that has reset its connection, or closed it, has no established socket for the slower ways to find:
    // so one user's connects that reset at once cost nobody a wait for them.
    if (connection >= 0 && has_departed(connection)) co_return std::nullopt;
    const auto lookup = std::make_shared<Lookup>(local, remote);
    bool start = false;
    {
        const std::lock_guard lock{state_->mutex};
        lookup->connection = connection;
        state_->coming.push_back(lookup);
        start = !std::exchange(state_->answering, true);
    }
    // However this call ends, even cut short, the caller's descriptor is no longer looked at; and a lookup cut short
    // leaves the reading as one whose client has gone.
    const AtEnd done{[&] {
        const std::lock_guard lock{state_->mutex};
        lookup->connection = -1;
        lookup->awaited = false;
    }};
    // A call of its own, which neither a lookup's end nor the finder's can cut short while the others wait.
    if (start) spawn_blocking([state = state_] { state->answer_all(); });
    const auto has_answer = [&] {
        const std::lock_guard lock{state_->mutex};
        return lookup->answer.has_value();
    };
    co_await lookup->answered.wait_until(has_answer);
    const std::lock_guard lock{state_->mutex};
    co_return std::move(*lookup->answer);
}

void TcpSocketFinder::State::answer_all() {
    while (const auto came = take_coming()) {
        take_in(*came);
        if (!unanswered.empty()) read_tables();
    }
}

std::optional<std::vector<std::shared_ptr<TcpSocketFinder::Lookup>>> TcpSocketFinder::State::take_coming() {
    const std::lock_guard lock{mutex};
    if (coming.empty() && unanswered.empty()) {
        answering = false;
        return std::nullopt;
    }
    return std::exchange(coming, {});
}

void TcpSocketFinder::State::give(Lookup& lookup, Answer answer, std::mutex& mutex) {
    {
        const std::lock_guard lock{mutex};
        lookup.answer.emplace(std::move(answer));
    }
    lookup.answered.notify_all();
}

void TcpSocketFinder::State::take_in(const std::vector<std::shared_ptr<Lookup>>& lookups) {
    for (const auto& lookup : lookups) {
        if (!are_ipv4(lookup->local, lookup->remote)) {
            give(*lookup, std::nullopt, mutex);
            continue;
        }
        if (diagnostics_serve()) {
            auto asked = ask(lookup->local, lookup->remote);
            if (asked) {
                note_answer();
                give(*lookup, std::move(asked), mutex);
                continue;
            }
            note_failure(asked.error());
        }
        unanswered[ends_of(ipv4_form(lookup->local), ipv4_form(lookup->remote))].push_back({.lookup = lookup});
    }
}

void TcpSocketFinder::State::note_answer() {
    if (failing_for_a_moment.load()) failing_for_a_moment.store(false);
    if (falling_back.load() && falling_back.exchange(false)) {
        log.info("The kernel's TCP socket diagnostics answer again: clients' sockets are looked up through them.");
    }
}

void TcpSocketFinder::State::note_failure(const Error& error) {
    // This lookup goes to the tables, and the next one asks the kernel again.
    if (is_of_the_moment(error)) {
        if (!failing_for_a_moment.exchange(true)) {
            log.debug(
                "The kernel's TCP socket diagnostics could not be asked: {}. Clients' sockets are looked up in "
                "/proc/net/tcp and /proc/net/tcp6 until they answer again.",
                error);
        }
        return;
    }
    // Whatever else the cause: a kernel without them, a policy that refuses their socket, an answer that cannot be
    // read. Only the tables tell users apart then, until the diagnostics answer again.
    tables_until = Clock::now() + retry_after;
    if (!falling_back.exchange(true)) {
        log.warn(
            "The kernel's TCP socket diagnostics cannot be used: {}. Clients' sockets are looked up in "
            "/proc/net/tcp and /proc/net/tcp6 until they answer again.",
            error);
    }
}

void TcpSocketFinder::State::read_tables() {
    // Often enough that a client who has gone, or one who has just come, waits for no more than a few rows.
    constexpr auto look_between = 1ms;
    constexpr std::size_t rows_between_clocks = 32;

    let_go_of_the_gone();
    for (auto& [_, waiting] : unanswered) {
        for (Waiting& one : waiting) one.since_start = true;
    }
    const auto take = [&](const std::vector<Waiting>& waiting, const std::optional<TcpSocketEntry>& entry) {
        for (const Waiting& one : waiting) give(*one.lookup, entry, mutex);
    };
    std::size_t rows = 0;
    auto next_look = Clock::now() + look_between;
    const auto scan = [&](std::string_view row) {
        answer_row(row, unanswered, take);
        if (++rows % rows_between_clocks == 0 && Clock::now() >= next_look) {
            look_around();
            next_look = Clock::now() + look_between;
        }
        return !unanswered.empty();
    };

    if (const auto tcp = read(Path{"/proc/net/tcp"}, scan); !tcp) {
        for (const auto& [_, waiting] : std::exchange(unanswered, {})) {
            for (const Waiting& one : waiting) give(*one.lookup, fail(tcp.error()), mutex);
        }
        return;
    }
    // A kernel without IPv6 has no such table, and no IPv6 sockets.
    if (!unanswered.empty()) std::ignore = read(Path{"/proc/net/tcp6"}, scan);

    // What neither table had for a lookup that has been through every row stays without an entry; the others go on
    // into the next reading.
    for (auto ends = unanswered.begin(); ends != unanswered.end();) {
        auto& waiting = ends->second;
        const auto through = std::ranges::partition(waiting, [](const Waiting& one) { return !one.since_start; });
        for (const Waiting& one : through) give(*one.lookup, std::nullopt, mutex);
        waiting.erase(through.begin(), through.end());
        ends = waiting.empty() ? unanswered.erase(ends) : std::next(ends);
    }
}

void TcpSocketFinder::State::look_around() {
    std::vector<std::shared_ptr<Lookup>> came;
    {
        const std::lock_guard lock{mutex};
        came = std::exchange(coming, {});
    }
    take_in(came);
    let_go_of_the_gone();
}

void TcpSocketFinder::State::let_go_of_the_gone() {
    // A client that has reset its connection, or closed it, has no established socket for the tables to show; and a
    // caller that no longer waits needs no answer.
    std::set<const Lookup*> gone;
    {
        // Under the lock, so that no caller closes its descriptor meanwhile.
        const std::lock_guard lock{mutex};
        std::vector<pollfd> watched;
        std::vector<const Lookup*> whose;
        for (const auto& [_, waiting] : unanswered) {
            for (const Waiting& one : waiting) {
                if (!one.lookup->awaited) gone.insert(one.lookup.get());
                if (!one.lookup->awaited || one.lookup->connection < 0) continue;
                watched.push_back({.fd = one.lookup->connection, .events = POLLRDHUP, .revents = 0});
                whose.push_back(one.lookup.get());
            }
        }
        if (!watched.empty() && ::poll(watched.data(), watched.size(), 0) > 0) {
            for (std::size_t i = 0; i < watched.size(); ++i) {
                if ((watched[i].revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0) gone.insert(whose[i]);
            }
        }
    }
    if (gone.empty()) return;
    for (auto ends = unanswered.begin(); ends != unanswered.end();) {
        auto& waiting = ends->second;
        const auto left =
            std::ranges::partition(waiting, [&](const Waiting& one) { return !gone.contains(one.lookup.get()); });
        for (const Waiting& one : left) give(*one.lookup, std::nullopt, mutex);
        waiting.erase(left.begin(), left.end());
        ends = waiting.empty() ? unanswered.erase(ends) : std::next(ends);
    }
}

Task<Result<std::optional<TcpSocketEntry>>> find_tcp_socket(const SocketAddress& local, const SocketAddress& remote,
                                                            int connection) {
    static auto* const finder = new TcpSocketFinder{ask_socket_diagnostics, read_rows, ask_socket_diagnostics_at_once};
    co_return co_await finder->find(local, remote, connection);
}

}  // namespace zolvcore::ipc
