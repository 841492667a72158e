#include "base/folder_watcher.hpp"

#include <sys/inotify.h>

#include <array>
#include <cstring>

namespace base {
namespace {

using Kind = FolderEvent::Kind;

constexpr std::uint32_t entry_events =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_OPEN | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;
constexpr std::uint32_t top_folder_mask = entry_events | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t subfolder_mask = entry_events | IN_ONLYDIR | IN_DONT_FOLLOW;

Kind kind_of(std::uint32_t mask) {
    if (mask & IN_CREATE) return Kind::create;
    if (mask & (IN_MODIFY | IN_ATTRIB | IN_MOVE | IN_MOVE_SELF)) return Kind::modify;
    if (mask & (IN_OPEN | IN_CLOSE)) return Kind::access;
    if (mask & (IN_DELETE | IN_DELETE_SELF)) return Kind::remove;
    if (mask & IN_UNMOUNT) return Kind::other;
    return Kind::any;
}

}  // namespace

Result<FolderWatcher> FolderWatcher::create() {
    UniqueFd fd{::inotify_init1(IN_CLOEXEC)};
    if (!fd) return fail_errno();
    auto inotify = AsyncFd::adopt(std::move(fd));
    if (!inotify) return fail(inotify.error());
    return FolderWatcher{std::move(*inotify)};
}

Result<> FolderWatcher::watch(const Path& folder) {
    return watch_tree(folder, top_folder_mask);
}

Result<> FolderWatcher::watch_tree(const Path& folder, std::uint32_t mask) {
    const int descriptor = ::inotify_add_watch(inotify_.get(), folder.c_str(), mask);
    if (descriptor < 0) return fail_errno();
    folders_[descriptor] = folder;

    // The kernel refuses the entries that are not folders, or are gone already.
    for (const Path& entry : list_folder(folder).value_or(std::vector<Path>{})) {
        std::ignore = watch_tree(entry, subfolder_mask);
    }
    return ok;
}

Task<Result<std::vector<FolderEvent>>> FolderWatcher::next_events() {
    std::array<std::uint8_t, 4096> buffer;
    const auto size = co_await inotify_.read_some(buffer);
    if (!size) co_return fail(size.error());
    co_return take_in(ByteView{buffer}.first(*size));
}

std::vector<FolderEvent> FolderWatcher::take_in(ByteView records) {
    std::vector<FolderEvent> events;
    ByteReader reader{records};
    while (const auto header = reader.take(sizeof(inotify_event))) {
        inotify_event record;
        std::memcpy(&record, header->data(), sizeof record);
        const auto padded_name = text_of(reader.take(record.len).value_or(ByteView{}));
        const auto name = padded_name.substr(0, padded_name.find('\0'));

        if (record.mask & IN_Q_OVERFLOW) events.push_back({Kind::overflow, {}});
        if (record.mask & IN_IGNORED) folders_.erase(record.wd);
        const auto folder = folders_.find(record.wd);
        if (folder == folders_.end()) continue;

        const Path path = name.empty() ? folder->second : folder->second / name;
        if (record.mask & (IN_CREATE | IN_MOVED_TO)) std::ignore = watch_tree(path, subfolder_mask);
        events.push_back({kind_of(record.mask), path});
    }
    return events;
}

}  // namespace base
