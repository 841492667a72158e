// Reading and replacing whole files. Every call blocks: a task wraps it in `blocking`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace base {

using Path = std::filesystem::path;

/// The content of a regular file of at most `max_message_size`. A FIFO or a device fails at once.
Result<std::string> read_file(const Path& path);
/// Like `read_file`, and the content must be UTF-8.
Result<std::string> read_text_file(const Path& path);

Result<std::string> read_to_end(int fd);
Result<> write_all(int fd, std::string_view content);

/// Who may read the file that `replace_file` leaves.
struct FileAccess {
    /// The old file's mode and owner; without an old file, 0666 less the process's mask.
    static FileAccess unchanged() { return {}; }
    static FileAccess with_mode(mode_t mode) { return {mode}; }
    /// Mode 0600, and a link at the path is itself replaced, so that the secret cannot be led elsewhere.
    static FileAccess secret() { return {0600, false}; }

    std::optional<mode_t> mode;
    bool follow_link = true;
};

/// Gives `path` the new content, durably and in one step: after a failure, a crash or a power cut the file holds
/// either its old bytes or all of the new ones. Overlapping calls are safe, but only their callers can order them.
Result<> replace_file(const Path& path, std::string_view content, FileAccess access = FileAccess::unchanged());

/// The same, and after a failure `file_made` tells whether the new file had been made, so that it was the content
/// that could not be written.
Result<> replace_file(const Path& path, std::string_view content, FileAccess access, bool& file_made);

/// Creates the folder and those above it, as far as they are missing.
Result<> create_folders(const Path& folder);

/// Makes the folder's entries, as they are now, survive a power cut.
Result<> flush_folder(const Path& folder);

/// The folder's entries, in the order in which the operating system lists them.
Result<std::vector<Path>> list_folder(const Path& folder);

/// The entries that could be read, in that order, and the failure that ended the reading early, if one did.
struct FolderListing {
    std::vector<Path> entries;
    std::optional<Error> error;
};

/// Fails only when the folder cannot be opened.
Result<FolderListing> read_folder(const Path& folder);

/// These follow links, and answer false for whatever cannot be examined.
bool is_folder(const Path& path);
bool path_exists(const Path& path);

inline bool is_not_found(const Error& error) {
    return error.cause == std::errc::no_such_file_or_directory;
}

}  // namespace base

template <>
struct fmt::formatter<base::Path> : fmt::formatter<std::string_view> {
    auto format(const base::Path& path, format_context& out) const {
        return formatter<std::string_view>::format(path.native(), out);
    }
};
