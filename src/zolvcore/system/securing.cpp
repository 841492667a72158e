#include "zolvcore/system/securing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zolvcore::system {
namespace {

Failure refuse_link(const Path& path) {
    return fail("Refusing to secure symlink: {}", path);
}

/// Gives the entry to the administrator and yields its type and mode; nothing when it does not exist.
Result<std::optional<mode_t>> take_ownership(const Path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return fail_errno();
    }
    if (S_ISLNK(status.st_mode)) return refuse_link(path);
    if (::lchown(path.c_str(), 0, 0) != 0) return fail_errno();
    return status.st_mode;
}

/// Fails on a link that has taken the entry's place since it was examined.
Result<> set_mode(const Path& path, mode_t mode) {
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
    return ok;
}

}  // namespace

Result<> secure_folder(const Path& path) {
    std::error_code ignored;
    if (std::filesystem::is_symlink(path, ignored)) return refuse_link(path);
    if (path_exists(path) && !is_folder(path)) return fail_errno(EEXIST);
    if (auto created = create_folders(path); !created) return created;
    return secure_folder_tree(path);
}

Result<> secure_folder_tree(const Path& path) {
    const auto type = take_ownership(path);
    if (!type) return fail(type.error());
    if (!*type) return ok;
    if (S_ISREG(**type)) return set_mode(path, 0600);
    if (!S_ISDIR(**type)) return fail("Unsupported file type: {}", path);

    // Closed before it is listed, so that nobody else can swap its entries meanwhile.
    if (auto closed = set_mode(path, 0700); !closed) return closed;
    const auto entries = list_folder(path);
    if (!entries) return fail(entries.error());
    for (const Path& entry : *entries) {
        if (auto secured = secure_folder_tree(entry); !secured) return secured;
    }
    return ok;
}

Result<> secure_file(const Path& path) {
    const auto type = take_ownership(path);
    if (!type) return fail(type.error());
    return *type ? set_mode(path, 0600) : ok;
}

}  // namespace zolvcore::system
