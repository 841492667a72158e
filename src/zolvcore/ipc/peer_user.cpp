#include "zolvcore/ipc/peer_user.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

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

/// A folder of /proc whose entries are numbers: processes, or the descriptors of one.
class NumberedFolder {
public:
    /// Opened relative to `parent`, so that what is read of a process is of that process, even if another has taken
    /// its number meanwhile.
    NumberedFolder(int parent, const char* name) {
        UniqueFd folder{::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (!folder) return;
        listing_ = ::fdopendir(folder.get());
        if (listing_) fd_ = folder.release();
    }
    NumberedFolder(const NumberedFolder&) = delete;
    NumberedFolder& operator=(const NumberedFolder&) = delete;
    ~NumberedFolder() {
        if (listing_) ::closedir(listing_);
    }

    explicit operator bool() const { return listing_ != nullptr; }
    int fd() const { return fd_; }

    /// The next entry's name and number.
    std::optional<std::pair<const char*, std::uint32_t>> next() {
        while (const dirent* entry = ::readdir(listing_)) {
            if (const auto number = parse_integer<std::uint32_t>(entry->d_name))
                return std::pair{entry->d_name, *number};
        }
        return std::nullopt;
    }

private:
    DIR* listing_ = nullptr;
    int fd_ = -1;
};

/// The first number of the "Uid:" line of the process's status.
std::optional<std::uint32_t> real_user_id(const NumberedFolder& process) {
    const UniqueFd status{::openat(process.fd(), "status", O_RDONLY | O_CLOEXEC)};
    // The line comes early, and the status of any process is longer than this.
    std::array<char, 4096> buffer;
    const ssize_t size = status ? TEMP_FAILURE_RETRY(::read(status.get(), buffer.data(), buffer.size())) : -1;
    if (size <= 0) return std::nullopt;
    const std::string_view text{buffer.data(), static_cast<std::size_t>(size)};
    constexpr std::string_view label = "\nUid:";
    const auto found = text.find(label);
    if (found == std::string_view::npos) return std::nullopt;
    const std::string_view ids = trim_start(text.substr(found + label.size()));
    return parse_integer<std::uint32_t>(ids.substr(0, ids.find_first_of(" \t\n")));
}

/// Newest first, since a client has usually just opened the socket that it connects with.
bool holds_descriptor(const NumberedFolder& process, std::string_view target) {
    NumberedFolder folder{process.fd(), "fd"};
    if (!folder) return false;
    std::vector<std::uint32_t> descriptors;
    while (const auto descriptor = folder.next()) descriptors.push_back(descriptor->second);
    std::ranges::sort(descriptors, std::ranges::greater{});

    std::array<char, 64> link;
    return std::ranges::any_of(descriptors, [&](std::uint32_t descriptor) {
        const ssize_t size = ::readlinkat(folder.fd(), fmt::format_int(descriptor).c_str(), link.data(), link.size());
        return size > 0 && std::string_view{link.data(), static_cast<std::size_t>(size)} == target;
    });
}

/// The owner of the folder of the process: the user that it acts as, its effective user, which the kernel gives that
/// folder whether or not the process may be inspected. A look at the folder, which opens nothing.
std::optional<std::uint32_t> owner_of(const NumberedFolder& processes, const char* process) {
    struct stat status{};
    if (::fstatat(processes.fd(), process, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return status.st_uid;
}

/// Only the creator's processes are searched, and the agent is never one of them: the descriptors that it holds grow
/// with its clients, and the client's own socket is never among them. The processes of other users cost a look at the
/// owner of their folders, however many they are. Those whose folders are root's may still have the creator as their
/// real user (a set-user-id program that the creator runs), so they are searched last, if the creator's own do not
/// hold the socket. Little is allocated, since every thread of the agent shares one heap.
bool is_held_by_its_creator(const TcpSocketEntry& socket) {
    const std::string target = fmt::format("socket:[{}]", socket.inode);
    const auto agent = static_cast<std::uint32_t>(::getpid());
    NumberedFolder processes{AT_FDCWD, "/proc"};
    if (!processes) return false;
    const auto holds = [&](const char* name) {
        const NumberedFolder process{processes.fd(), name};
        return process && real_user_id(process) == socket.creator && holds_descriptor(process, target);
    };
    std::vector<std::uint32_t> of_root;
    while (const auto entry = processes.next()) {
        if (entry->second == agent) continue;
        const auto owner = owner_of(processes, entry->first);
        if (owner == socket.creator) {
            if (holds(entry->first)) return true;
        } else if (owner == 0) {
            of_root.push_back(entry->second);
        }
    }
    return std::ranges::any_of(of_root, [&](std::uint32_t process) { return holds(fmt::format_int(process).c_str()); });
}

}  // namespace

OsUser find_holding_user(const TcpSocketEntry& socket) {
    if (!is_held_by_its_creator(socket)) return std::nullopt;
    return find_user_name(read_file("/etc/passwd").value_or(""), socket.creator);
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
