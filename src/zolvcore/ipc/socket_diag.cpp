#include "zolvcore/ipc/socket_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <concepts>
#include <cstring>
#include <map>
#include <span>
#include <variant>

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

/// Tells `visit` the ends of each established socket of a table that speaks IPv4, with its entry, or with nothing
/// when the entry cannot be read. One row at a time, so that a table of any size costs only its own text.
template <class Visit>
void for_each_established(std::string_view table, Visit visit) {
    enum Column : std::uint8_t { local_address = 1, remote_address = 2, state = 3, uid = 7, inode = 9 };
    // The first row is the header.
    for (std::size_t end = table.find('\n'); end != std::string_view::npos && end + 1 < table.size();) {
        const std::size_t start = end + 1;
        end = table.find('\n', start);
        const std::string_view row = table.substr(start, end == std::string_view::npos ? end : end - start);
        const auto fields = words(row);
        if (fields.size() <= inode || fields[state] != "01") continue;
        const auto own = read_table_address(fields[local_address]);
        const auto other = own ? read_table_address(fields[remote_address]) : std::nullopt;
        if (!other) continue;
        const auto creator = parse_integer<std::uint32_t>(fields[uid]);
        const auto number = parse_integer<std::uint64_t>(fields[inode]);
        const bool readable = creator && number && *number != 0;
        visit(Ends{*own, *other},
              readable ? std::optional{TcpSocketEntry{.inode = *number, .creator = *creator}} : std::nullopt);
    }
}

/// Hands `answer` the waiting of each of `unanswered`'s ends together with the entry of the first row that has them,
/// and takes those ends out.
template <class Waiting, class Answer>
void answer_rows(std::string_view table, std::map<Ends, Waiting>& unanswered, Answer answer) {
    for_each_established(table, [&](const Ends& ends, const std::optional<TcpSocketEntry>& entry) {
        const auto asked = unanswered.find(ends);
        if (asked == unanswered.end()) return;
        answer(asked->second, entry);
        unanswered.erase(asked);
    });
}

const sockaddr_in& ipv4_form(const SocketAddress& address) {
    return *reinterpret_cast<const sockaddr_in*>(address.get());
}

}  // namespace

Result<std::optional<TcpSocketEntry>> ask_socket_diagnostics(const SocketAddress& local, const SocketAddress& remote) {
    if (local.family() != AF_INET || remote.family() != AF_INET) return fail("Not an IPv4 socket");
    const Query query = query_for(ipv4_form(local), ipv4_form(remote));

    const UniqueFd diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (!diag) {
        const int error = last_errno();
        if (error == EPROTONOSUPPORT || error == EAFNOSUPPORT) return fail(no_socket_diagnostics);
        return fail_errno(error);
    }
    const timeval limit{.tv_sec = std::chrono::seconds{patience}.count(), .tv_usec = 0};
    if (::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return fail_errno();
    if (auto sent = send_to_kernel(diag, query); !sent) return fail(sent.error());

    // The answer is an entry with a few attributes, or an error.
    std::array<std::uint8_t, 8192> buffer;
    const auto received = receive_from_kernel(diag, buffer);
    if (!received) return fail(received.error());
    auto answer = read_answer(*received, query.request.id);
    if (answer || answer.error().cause != std::errc::no_such_file_or_directory) return answer;

    // What the kernel says both when no socket has those ends and when it cannot answer about TCP sockets.
    const auto has_diagnostics = has_tcp_diagnostics(diag);
    if (!has_diagnostics) return fail(has_diagnostics.error());
    if (!*has_diagnostics) return fail(no_socket_diagnostics);
    return std::nullopt;
}

std::optional<TcpSocketEntry> find_in_socket_tables(std::string_view tcp, std::string_view tcp6,
                                                    const SocketAddress& local, const SocketAddress& remote) {
    if (local.family() != AF_INET || remote.family() != AF_INET) return std::nullopt;
    std::map<Ends, std::monostate> unanswered{{ends_of(ipv4_form(local), ipv4_form(remote)), {}}};
    std::optional<TcpSocketEntry> found;
    const auto take = [&](std::monostate, const std::optional<TcpSocketEntry>& entry) { found = entry; };
    answer_rows(tcp, unanswered, take);
    if (!unanswered.empty()) answer_rows(tcp6, unanswered, take);
    return found;
}

Result<std::optional<TcpSocketEntry>> TcpSocketFinder::find(const SocketAddress& local, const SocketAddress& remote) {
    if (!without_diagnostics_.load()) {
        auto asked = ask_(local, remote);
        if (asked || asked.error().cause != no_socket_diagnostics) return asked;
        if (!without_diagnostics_.exchange(true)) {
            log.warn(
                "The kernel cannot answer TCP socket diagnostics: {}. Clients' sockets are looked up in "
                "/proc/net/tcp and /proc/net/tcp6 from now on.",
                asked.error());
        }
    }
    return read_tables(local, remote);
}

struct TcpSocketFinder::Lookup {
    Ends ends;
    std::optional<Result<std::optional<TcpSocketEntry>>> answer;
};

Result<std::optional<TcpSocketEntry>> TcpSocketFinder::read_tables(const SocketAddress& local,
                                                                   const SocketAddress& remote) {
    if (local.family() != AF_INET || remote.family() != AF_INET) return std::nullopt;
    Lookup lookup{.ends = ends_of(ipv4_form(local), ipv4_form(remote))};
    std::unique_lock lock{tables_mutex_};
    waiting_.push_back(&lookup);
    while (!lookup.answer) {
        if (reading_) {
            tables_read_.wait(lock);
            continue;
        }
        // The reading that was going on when this call came may have begun before its socket was established.
        reading_ = true;
        const auto lookups = std::exchange(waiting_, {});
        lock.unlock();
        answer_from_tables(lookups);
        lock.lock();
        reading_ = false;
        tables_read_.notify_all();
    }
    return std::move(*lookup.answer);
}

void TcpSocketFinder::answer_from_tables(const std::vector<Lookup*>& lookups) {
    std::map<Ends, std::vector<Lookup*>> unanswered;
    for (Lookup* lookup : lookups) unanswered[lookup->ends].push_back(lookup);
    const auto take = [](const std::vector<Lookup*>& waiting, const std::optional<TcpSocketEntry>& entry) {
        for (Lookup* lookup : waiting) lookup->answer.emplace(entry);
    };

    if (const auto tcp = read_(Path{"/proc/net/tcp"})) {
        answer_rows(*tcp, unanswered, take);
    } else {
        for (auto& [_, waiting] : unanswered) {
            for (Lookup* lookup : waiting) lookup->answer.emplace(fail(tcp.error()));
        }
        return;
    }
    // A kernel without IPv6 has no such table, and no IPv6 sockets.
    if (!unanswered.empty()) answer_rows(read_(Path{"/proc/net/tcp6"}).value_or(""), unanswered, take);
    for (auto& [_, waiting] : unanswered) {
        for (Lookup* lookup : waiting) lookup->answer.emplace(std::nullopt);
    }
}

Result<std::optional<TcpSocketEntry>> find_tcp_socket(const SocketAddress& local, const SocketAddress& remote) {
    static auto* const finder = new TcpSocketFinder;
    return finder->find(local, remote);
}

}  // namespace zolvcore::ipc
