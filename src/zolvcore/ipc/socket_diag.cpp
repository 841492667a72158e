#include "zolvcore/ipc/socket_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "base/unique_fd.hpp"

namespace zolvcore::ipc {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t sequence = 1;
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

/// Whether the answer is about the very socket asked for. When no connection has those ends, the kernel may answer
/// with a socket that listens on the local one.
bool is_about(const inet_diag_msg& answer, const inet_diag_sockid& asked) {
    const inet_diag_sockid& told = answer.id;
    return answer.idiag_family == AF_INET && answer.idiag_state == TCP_ESTABLISHED &&
           told.idiag_sport == asked.idiag_sport && told.idiag_src[0] == asked.idiag_src[0] &&
           told.idiag_dport == asked.idiag_dport && told.idiag_dst[0] == asked.idiag_dst[0];
}

template <class Record>
std::optional<Record> take_record(ByteReader& reader) {
    const auto bytes = reader.take(sizeof(Record));
    if (!bytes) return std::nullopt;
    Record record;
    std::memcpy(&record, bytes->data(), sizeof record);
    return record;
}

Result<std::optional<TcpSocketEntry>> read_answer(ByteView datagram, const inet_diag_sockid& asked) {
    ByteReader messages{datagram};
    while (const auto header = take_record<nlmsghdr>(messages)) {
        const std::size_t length = header->nlmsg_len;
        const auto body = length < sizeof *header ? std::nullopt : messages.take(length - sizeof *header);
        if (!body) return fail("Truncated socket diagnostics");
        messages.take(std::min(NLMSG_ALIGN(length) - length, messages.remaining()));
        if (header->nlmsg_seq != sequence) continue;

        ByteReader fields{*body};
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto error = take_record<nlmsgerr>(fields);
            if (!error || error->error >= 0) break;
            // What the kernel says when no socket has those ends.
            if (error->error == -ENOENT) return std::nullopt;
            return fail_errno(-error->error);
        }
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto answer = take_record<inet_diag_msg>(fields);
            if (!answer) break;
            if (!is_about(*answer, asked)) return std::nullopt;
            return TcpSocketEntry{.inode = answer->idiag_inode, .creator = answer->idiag_uid};
        }
    }
    return fail("No socket diagnostics in the kernel's answer");
}

}  // namespace

Result<std::optional<TcpSocketEntry>> find_tcp_socket(const SocketAddress& local, const SocketAddress& remote) {
    if (local.family() != AF_INET || remote.family() != AF_INET) return fail("Not an IPv4 socket");
    const Query query = query_for(*reinterpret_cast<const sockaddr_in*>(local.get()),
                                  *reinterpret_cast<const sockaddr_in*>(remote.get()));

    const UniqueFd diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (!diag) return fail_errno();
    const timeval limit{.tv_sec = std::chrono::seconds{patience}.count(), .tv_usec = 0};
    if (::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return fail_errno();

    sockaddr_nl kernel{.nl_family = AF_NETLINK};
    const auto* to = reinterpret_cast<const sockaddr*>(&kernel);
    if (TEMP_FAILURE_RETRY(::sendto(diag.get(), &query, sizeof query, 0, to, sizeof kernel)) < 0) return fail_errno();

    // The answer is an entry with a few attributes, or an error.
    std::array<std::uint8_t, 8192> answer;
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    auto* from = reinterpret_cast<sockaddr*>(&sender);
    const ssize_t size =
        TEMP_FAILURE_RETRY(::recvfrom(diag.get(), answer.data(), answer.size(), MSG_TRUNC, from, &sender_size));
    if (size < 0) return fail_errno();
    if (static_cast<std::size_t>(size) > answer.size()) return fail("Socket diagnostics too large");
    if (sender.nl_pid != 0) return fail("Socket diagnostics not from the kernel");
    return read_answer(ByteView{answer}.first(static_cast<std::size_t>(size)), query.request.id);
}

}  // namespace zolvcore::ipc
