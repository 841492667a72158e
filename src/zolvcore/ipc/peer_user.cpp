#include "zolvcore/ipc/peer_user.hpp"

#include <netinet/in.h>

#include <algorithm>

#include "base/text.hpp"

namespace zolvcore::ipc {
namespace {

/// The kernel prints the address's bytes as one number of this machine's byte order.
std::string as_in_socket_table(const SocketAddress& address) {
    const auto ipv4 = reinterpret_cast<const sockaddr_in*>(address.get())->sin_addr.s_addr;
    return fmt::format("{:08X}:{:04X}", ipv4, address.port());
}

bool holds_descriptor(const Path& process, const std::string& target) {
    const auto descriptors = list_folder(process / "fd");
    return descriptors && std::ranges::any_of(*descriptors, [&](const Path& descriptor) {
               std::error_code gone;
               return std::filesystem::read_symlink(descriptor, gone).native() == target;
           });
}

std::optional<std::uint32_t> real_user_id(const Path& process) {
    const std::string status = read_file(process / "status").value_or("");
    for (const auto line : lines(status)) {
        const auto fields = words(line);
        if (line.starts_with("Uid:") && fields.size() > 1) return parse_integer<std::uint32_t>(fields[1]);
    }
    return std::nullopt;
}

bool is_held_by_its_creator(const ClientSocket& socket) {
    const std::string target = fmt::format("socket:[{}]", socket.inode);
    return std::ranges::any_of(list_folder("/proc").value_or(std::vector<Path>{}), [&](const Path& entry) {
        return parse_integer<std::uint32_t>(entry.filename().native()) && real_user_id(entry) == socket.creator &&
               holds_descriptor(entry, target);
    });
}

}  // namespace

OsUser find_peer_user(const SocketAddress& client, const SocketAddress& endpoint) {
    const auto socket = find_client_socket(read_file("/proc/net/tcp").value_or(""), client, endpoint);
    if (!socket || !is_held_by_its_creator(*socket)) return std::nullopt;
    return find_user_name(read_file("/etc/passwd").value_or(""), socket->creator);
}

std::optional<ClientSocket> find_client_socket(std::string_view table, const SocketAddress& client,
                                               const SocketAddress& endpoint) {
    enum Column : std::uint8_t { local = 1, remote = 2, state = 3, user = 7, inode = 9 };
    constexpr std::string_view established = "01";

    // The port alone would not do: anyone can bind another user's port number on another loopback address.
    const std::string from = as_in_socket_table(client);
    const std::string to = as_in_socket_table(endpoint);
    for (const auto line : lines(table)) {
        if (!line.contains(from)) continue;
        const auto fields = words(line);
        if (fields.size() > inode && fields[local] == from && fields[remote] == to && fields[state] == established) {
            const auto number = parse_integer<std::uint64_t>(fields[inode]);
            const auto creator = parse_integer<std::uint32_t>(fields[user]);
            if (!number || !creator) return std::nullopt;
            return ClientSocket{*number, *creator};
        }
    }
    return std::nullopt;
}

OsUser find_user_name(std::string_view passwd, std::uint32_t user_id) {
    enum Column : std::uint8_t { name = 0, user = 2, group = 3 };
    for (const auto line : lines(passwd)) {
        const auto fields = split(line, ":");
        if (fields.size() <= group || !parse_integer<std::uint32_t>(fields[group])) continue;
        if (parse_integer<std::uint32_t>(fields[user]) != user_id) continue;
        // The name goes into tenant files, where it would come back as another text.
        return is_utf8(fields[name]) ? OsUser{fields[name]} : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace zolvcore::ipc
