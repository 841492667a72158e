// Reports what happens in a folder and in every folder below it, those made later included. Over inotify.
#pragma once

#include <map>
#include <vector>

#include "base/async/async_fd.hpp"
#include "base/files.hpp"

namespace base {

struct FolderEvent {
    enum class Kind : std::uint8_t {
        create,
        modify,  ///< The content, the metadata or the name.
        access,
        remove,
        other,     ///< Such as the unmounting of a watched folder.
        any,       ///< An event of none of the kinds above.
        overflow,  ///< Events have been lost. There is no path.
    };

    Kind kind;
    Path path;
};

class FolderWatcher {
public:
    static Result<FolderWatcher> create();

    /// Links below the folder are not followed.
    Result<> watch(const Path& folder);

    /// The next events, in the order in which they happened.
    Task<Result<std::vector<FolderEvent>>> next_events();

private:
    explicit FolderWatcher(AsyncFd inotify) : inotify_(std::move(inotify)) {}

    Result<> watch_tree(const Path& folder, std::uint32_t mask);
    std::vector<FolderEvent> take_in(ByteView records);

    AsyncFd inotify_;
    std::map<int, Path> folders_;  ///< By watch descriptor.
};

}  // namespace base
