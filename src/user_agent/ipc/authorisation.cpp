/*
 * Decides ownership by comparing the client's user name with the tenant's recorded owner, and
 * administration by looking the name up in the system's user and group databases. Ownership checks
 * come in two kinds: one claims an unowned tenant under write access and saves it, the other only
 * reads. Reading a file for a client lends that client's identity to one blocking thread, which
 * takes the agent's own rights back before it returns. Look-ups and file reads that may block are
 * kept off the calling strand.
 */
#include "user_agent/ipc/authorisation.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "logging/debug_form.hpp"
#include "user_agent/config/saving.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/ipc/peer_user.hpp"

namespace user_agent::ipc {
namespace {

constexpr logging::Target log{"user_agent::ipc::ipc"};
constexpr logging::Target config_log{"zolvcore::config::config"};

constexpr std::string_view unknown_user =
    "OS username should not be empty when initializing local_user key in user configuration file";

// The reason goes to the log alone; the returned failure has the same text whatever went wrong.
Failure refuse(std::string_view why) {
    log.error("{}", why);
    return fail("Unauthorized user");
}

/// Fills `entry` through one of the reentrant look-ups by name. Its texts then lie in `storage`.
template <class Entry, class LookUp>
bool find_entry(LookUp look_up, const char* name, Entry& entry, std::vector<char>& storage) {
    // The buffer grows fourfold from 4 KiB: 4096, 16384 and so on, until the eighth and last try
    // at exactly 64 MiB. An entry that does not fit even then counts as not found.
    constexpr std::size_t largest_entry = 64 << 20;
    for (std::size_t size = 4096; size <= largest_entry; size *= 4) {
        storage.resize(size);
        Entry* found = nullptr;
        // ERANGE alone means that the buffer was too small and a larger one may help. After any
        // other outcome `found` decides, and it is null both for an unknown name and for a failed
        // look-up.
        if (look_up(name, &entry, storage.data(), size, &found) != ERANGE) return found != nullptr;
    }
    return false;
}

bool is_in_group(const std::string& user, gid_t primary_group, const char* group_name) {
    group entry{};
    std::vector<char> storage;
    if (!find_entry(getgrnam_r, group_name, entry, storage)) return false;
    // A group's member list commonly leaves out the users who have it as their primary group, so
    // the list alone would miss them.
    if (entry.gr_gid == primary_group) return true;
    for (char** member = entry.gr_mem; *member; ++member) {
        if (user == *member) return true;
    }
    return false;
}

bool has_administrator_account(const std::string& user) {
    passwd entry{};
    std::vector<char> storage;
    if (!find_entry(getpwnam_r, user.c_str(), entry, storage)) return false;
    return entry.pw_uid == 0 || is_in_group(user, entry.pw_gid, "sudo") || is_in_group(user, entry.pw_gid, "wheel");
}

/// What the kernel goes by when a thread opens a file.
struct FileRights {
    // The defaults stand for a user who could not be identified: no real account's id and no
    // supplementary groups, which leaves what the file modes grant to everybody.
    static constexpr id_t nobody = 65534;

    uid_t user = nobody;
    gid_t group = nobody;
    std::vector<gid_t> groups;
};

FileRights file_rights_of(const OsUser& user) {
    passwd entry{};
    std::vector<char> storage;
    if (!user || !find_entry(getpwnam_r, user->c_str(), entry, storage)) return {};

    std::vector<gid_t> groups(NGROUPS_MAX);
    int count = NGROUPS_MAX;
    // A negative result means that the groups did not fit. The list is then left empty, so the
    // user keeps the primary group but gets nothing through the others.
    const bool is_listed = ::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0;
    groups.resize(is_listed ? static_cast<std::size_t>(count) : 0);
    return {entry.pw_uid, entry.pw_gid, std::move(groups)};
}

FileRights own_file_rights() {
    std::vector<gid_t> groups(NGROUPS_MAX);
    groups.resize(static_cast<std::size_t>(std::max(0, ::getgroups(NGROUPS_MAX, groups.data()))));
    return {::geteuid(), ::getegid(), std::move(groups)};
}

/// For the calling thread alone, which is why the C library's `setgroups` will not do.
bool assume_file_rights(const FileRights& rights) {
    // The groups go first, while the thread still has its full rights. If this is refused, the
    // function returns with the user and group ids untouched.
    if (::syscall(SYS_setgroups, rights.groups.size(), rights.groups.data()) != 0) return false;
    ::setfsgid(rights.group);
    ::setfsuid(rights.user);
    // These two report no failure, only the value that was in force before the call.
    return static_cast<gid_t>(::setfsgid(rights.group)) == rights.group &&
           static_cast<uid_t>(::setfsuid(rights.user)) == rights.user;
}

/// The capability to trace processes outlasts the change of rights, and would lead through /proc/<pid>/cwd into other
/// people's closed folders. For the calling thread alone.
Result<std::string> read_file_without_capabilities(const Path& path) {
    __user_cap_header_struct thread{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> held{};
    if (::syscall(SYS_capget, &thread, held.data()) != 0) return fail_errno();
    // Only the effective set is emptied. The permitted set stays, and that is what lets the thread
    // raise the same capabilities again after the read; the caller needs them to restore its
    // groups.
    auto set_aside = held;
    for (auto& part : set_aside) part.effective = 0;
    if (::syscall(SYS_capset, &thread, set_aside.data()) != 0) return fail_errno();

    auto content = read_file(path);
    ::syscall(SYS_capset, &thread, held.data());
    return content;
}

// Must run from start to end on one thread, since the rights it changes belong to that thread. It
// is a plain function for that reason: a coroutine could be resumed elsewhere between the change
// and the return.
Result<std::string> read_file_with(const FileRights& rights, const Path& path) {
    const FileRights own = own_file_rights();
    // An agent that is not root cannot change its rights, and so reads for nobody else.
    if (rights.user == 0 || rights.user == own.user) return read_file(path);
    if (own.user != 0) return fail("Unable to act for the user");

    // The file is opened only if the whole change took effect; after a partial one the read is
    // refused.
    auto content =
        assume_file_rights(rights) ? read_file_without_capabilities(path) : fail("Unable to act for the user");
    // If the change itself was forbidden, so is this, and nothing has changed.
    assume_file_rights(own);
    return content;
}

}  // namespace

Task<Result<TenantHandle>> check_local_user(std::string tenant_name, OsUser user) {
    // May change the tenant: if nobody owns it, `user` becomes its owner here, and the test below
    // then passes.
    const auto tenant = co_await config::find_user_tenant(std::move(tenant_name));
    if (!tenant) co_return refuse("An error occurred when trying to get user tenant and initialize local_user key");
    const auto owner = co_await init_local_user_key(tenant, user);
    if (!owner) co_return refuse("An error occurred while trying to initialize local_user key");
    if (const auto owns = test_owner(owner, user); !owns) co_return fail(owns.error());
    co_return tenant;
}

Task<std::optional<std::string>> init_local_user_key(TenantHandle tenant, OsUser user) {
    if (!user) {
        log.error("{}", unknown_user);
        co_return std::nullopt;
    }
    // Write access is held from the look at the owner until the claim is made, so two users cannot
    // both find the tenant unowned.
    auto record = co_await write_tenant_data(tenant);
    if (auto owner = config::get_local_user(*record)) co_return owner;

    // Copied now, because the record is released before the messages below need the name.
    const auto name = record->name;
    if (!record->document.is_object()) {
        config_log.error("Failed to set local user in user configuration.");
        log.error("Failed to set local_user key for tenant {}", name);
        co_return std::nullopt;
    }
    record->document["local_user"] = *user;
    // Saving is awaited with no access held, as it is a separate step that works on the same
    // tenant.
    record.release();

    // The claim holds even so, and reaches the file with the next save.
    if (const auto saved = co_await config::save_config_locked(tenant); !saved) {
        log.error("Failed to save local_user key for tenant {}: {}", name, saved.error());
    }
    co_return user;
}

Result<> test_owner(const std::optional<std::string>& owner, const OsUser& user) {
    if (!user) return refuse(unknown_user);
    // An owner "alice" passes "alice" and refuses "bob"; a tenant without an owner passes both.
    if (!owner || *owner == *user) return ok;
    return refuse(
        fmt::format("local_user {} key does not match username {}", in_quotes(*owner), logging::debug_form(user)));
}

Task<Result<>> test_local_user(std::string tenant_name, OsUser user) {
    std::optional<std::string> owner;
    // Takes read access only. When the tenant is not found, `owner` stays empty and a known user
    // passes.
    if (const auto tenant = co_await config::find_user_tenant(std::move(tenant_name))) {
        owner = config::get_local_user(*co_await read_tenant_data(tenant));
    }
    co_return test_owner(owner, user);
}

Task<bool> is_administrator(OsUser user) {
    // The look-up takes a C string, which ends at the first NUL: a name of "root", NUL and "x"
    // would be looked up as "root".
    if (!user || user->empty() || user->contains('\0')) co_return false;
    // The databases may lie on a directory server.
    co_return co_await blocking([name = std::move(*user)] { return has_administrator_account(name); });
}

Task<std::vector<std::string>> administrator_names() {
    co_return co_await blocking([] {
        // If the file cannot be read, the list is empty and no error is returned.
        auto names = user_names(read_file("/etc/passwd").value_or(""));
        std::erase_if(names, [](const std::string& name) {
            return name.empty() || name.contains('\0') || !has_administrator_account(name);
        });
        return names;
    });
}

Task<Result<std::string>> read_file_as(OsUser user, Path path) {
    // The system would open only the part before the NUL, which is not the path that was named.
    if (path.native().contains('\0')) co_return fail("Not a path");
    co_return co_await blocking([&] { return read_file_with(file_rights_of(user), path); });
}

}  // namespace user_agent::ipc
