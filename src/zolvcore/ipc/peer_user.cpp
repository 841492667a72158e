#include "zolvcore/ipc/peer_user.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/files.hpp"
#include "base/text.hpp"
#include "zolvcore/ipc/socket_diag.hpp"

namespace zolvcore::ipc {
namespace {

struct Line {
    std::string_view name;
    std::uint32_t user_id = 0;
};

/// A line of /etc/passwd whose user and group ids are both numbers.
std::optional<Line> read_passwd_line(std::string_view line) {
    enum Column : std::uint8_t { name = 0, user = 2, group = 3 };
    const auto fields = split(line, ":");
    if (fields.size() <= group || !parse_integer<std::uint32_t>(fields[group])) return std::nullopt;
    const auto user_id = parse_integer<std::uint32_t>(fields[user]);
    if (!user_id) return std::nullopt;
    return Line{fields[name], *user_id};
}

std::optional<std::uint32_t> real_user_id(const Path& process) {
    const std::string status = read_file(process / "status").value_or("");
    for (const auto line : lines(status)) {
        const auto fields = words(line);
        if (line.starts_with("Uid:") && fields.size() > 1) return parse_integer<std::uint32_t>(fields[1]);
    }
    return std::nullopt;
}

/// Newest first, since a client has usually just opened the socket that it connects with.
bool holds_descriptor(const Path& process, const std::string& target) {
    std::vector<std::pair<int, Path>> descriptors;
    for (auto& descriptor : list_folder(process / "fd").value_or(std::vector<Path>{})) {
        if (const auto number = parse_integer<int>(descriptor.filename().native())) {
            descriptors.emplace_back(*number, std::move(descriptor));
        }
    }
    std::ranges::sort(descriptors, std::ranges::greater{});
    return std::ranges::any_of(descriptors, [&](const auto& descriptor) {
        std::error_code gone;
        return std::filesystem::read_symlink(descriptor.second, gone).native() == target;
    });
}

/// Only the creator's processes are opened, and the agent is never one of them: the descriptors that it holds grow
/// with its clients, and the client's own socket is never among them.
bool is_held_by_its_creator(const TcpSocketEntry& socket) {
    const std::string target = fmt::format("socket:[{}]", socket.inode);
    const auto agent = static_cast<std::uint32_t>(::getpid());
    return std::ranges::any_of(list_folder("/proc").value_or(std::vector<Path>{}), [&](const Path& entry) {
        const auto process = parse_integer<std::uint32_t>(entry.filename().native());
        return process && process != agent && real_user_id(entry) == socket.creator && holds_descriptor(entry, target);
    });
}

}  // namespace

OsUser find_peer_user(const SocketAddress& client, const SocketAddress& endpoint) {
    // Both ends, not the port alone: anyone can bind another user's port number on another loopback address.
    const auto socket = find_tcp_socket(client, endpoint);
    if (!socket || !*socket || !is_held_by_its_creator(**socket)) return std::nullopt;
    return find_user_name(read_file("/etc/passwd").value_or(""), (*socket)->creator);
}

OsUser find_user_name(std::string_view passwd, std::uint32_t user_id) {
    for (const auto text : lines(passwd)) {
        const auto line = read_passwd_line(text);
        if (!line || line->user_id != user_id) continue;
        // The name goes into tenant files, where it would come back as another text.
        return is_utf8(line->name) ? OsUser{line->name} : std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> user_names(std::string_view passwd) {
    std::vector<std::string> names;
    std::set<std::uint32_t> named;
    for (const auto text : lines(passwd)) {
        const auto line = read_passwd_line(text);
        if (line && named.insert(line->user_id).second && is_utf8(line->name)) names.emplace_back(line->name);
    }
    return names;
}

}  // namespace zolvcore::ipc
