#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;

/// The end of a chain of links, which need not exist yet.
Result<Path> follow_links(Path path) {
    constexpr int max_links = 40;
    for (int i = 0; i < max_links; ++i) {
        std::error_code not_a_link;
        const Path target = fs::read_symlink(path, not_a_link);
        if (not_a_link) return path;
        path = path.parent_path() / target;
    }
    return fail_errno(ELOOP);
}

/// Creates `temporary` with everything that the file at `target` is to have, and flushes it.
Result<> write_successor(const Path& temporary, const Path& target, std::string_view content, FileAccess access,
                         bool& file_made) {
    struct stat old{};
    const bool inherits = !access.mode && ::stat(target.c_str(), &old) == 0;
    if (inherits) access.mode = old.st_mode & ALLPERMS;

    const UniqueFd file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, access.mode.value_or(0666))};
    if (!file) return fail_errno();
    file_made = true;
    if (inherits && ::fchown(file.get(), old.st_uid, old.st_gid) != 0) return fail_errno();
    // The process's mask may have taken bits away.
    if (access.mode && ::fchmod(file.get(), *access.mode) != 0) return fail_errno();
    if (auto written = write_all(file.get(), content); !written) return written;
    if (::fsync(file.get()) != 0) return fail_errno();
    return ok;
}

}  // namespace

Result<std::string> read_file(const Path& path) {
    // Examined before it is opened, because opening a device can act on it; and again after, in case it was swapped.
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) return fail_errno();
    if (!S_ISREG(status.st_mode)) return fail("Not a regular file");

    const UniqueFd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (!file || ::fstat(file.get(), &status) != 0) return fail_errno();
    if (!S_ISREG(status.st_mode)) return fail("Not a regular file");
    return read_to_end(file.get());
}

Result<std::string> read_text_file(const Path& path) {
    auto content = read_file(path);
    if (!content) return content;
    if (const auto valid = check_utf8(*content); !valid) return fail(valid.error());
    return content;
}

Result<std::string> read_to_end(int fd) {
    std::string content;
    std::array<char, 16384> buffer;
    while (content.size() <= max_message_size) {
        const ssize_t count = TEMP_FAILURE_RETRY(::read(fd, buffer.data(), buffer.size()));
        if (count < 0) return fail_errno();
        if (count == 0) return content;
        content.append(buffer.data(), count);
    }
    return fail_errno(EFBIG);
}

Result<> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t count = TEMP_FAILURE_RETRY(::write(fd, content.data(), content.size()));
        if (count < 0) return fail_errno();
        content.remove_prefix(count);
    }
    return ok;
}

Result<> replace_file(const Path& path, std::string_view content, FileAccess access) {
    bool file_made = false;
    return replace_file(path, content, access, file_made);
}

Result<> replace_file(const Path& path, std::string_view content, FileAccess access, bool& file_made) {
    file_made = false;
    const auto target = access.follow_link ? follow_links(path) : path;
    if (!target) return fail(target.error());
    // A link to /dev/null, such as a masked unit, must not cost the machine that device.
    std::error_code ignored;
    if (access.follow_link && fs::is_other(*target, ignored)) return fail("Not a regular file");
    const auto unique = random_bytes(8);
    if (!unique) return fail(unique.error());

    const Path folder = target->has_parent_path() ? target->parent_path() : ".";
    const Path temporary = folder / fmt::format(".zolvane-{}.tmp", to_hex(*unique));
    auto replaced = write_successor(temporary, *target, content, access, file_made);
    if (replaced && ::rename(temporary.c_str(), target->c_str()) != 0) replaced = fail_errno();
    if (!replaced) {
        ::unlink(temporary.c_str());
        return replaced;
    }
    return flush_folder(folder);
}

Result<> create_folders(const Path& folder) {
    std::error_code error;
    if (!folder.empty()) fs::create_directories(folder, error);
    return error ? fail(error) : ok;
}

Result<> flush_folder(const Path& folder) {
    const UniqueFd fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // EINVAL: this file system has no way to flush a folder.
    if (!fd || (::fsync(fd.get()) != 0 && errno != EINVAL)) return fail_errno();
    return ok;
}

Result<std::vector<Path>> list_folder(const Path& folder) {
    auto listing = read_folder(folder);
    if (!listing) return fail(listing.error());
    if (listing->error) return fail(*listing->error);
    return std::move(listing->entries);
}

Result<FolderListing> read_folder(const Path& folder) {
    std::error_code error;
    fs::directory_iterator entry{folder, error};
    if (error) return fail(error);
    FolderListing listing;
    for (const fs::directory_iterator end; entry != end;) {
        listing.entries.push_back(entry->path());
        if (entry.increment(error); error) {
            listing.error = Error{error.message(), error};
            break;
        }
    }
    return listing;
}

bool is_folder(const Path& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

bool path_exists(const Path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

}  // namespace base
