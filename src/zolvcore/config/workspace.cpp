/*
 * Finds the workspace from the path of the running executable, whatever the current folder is, and
 * derives the three subfolders by name. Nothing is cached: each call reads the link anew, and a
 * failure there passes through the getters to init_workspace.
 */
#include "zolvcore/config/workspace.hpp"

#include <sys/stat.h>

namespace zolvcore::config {
namespace {

Result<Path> in_workspace(std::string_view name) {
    const auto workspace = get_workspace_folder();
    if (!workspace) return workspace;
    return *workspace / name;
}

Failure not_found(std::string text) {
    return fail(Error{std::move(text), std::make_error_code(std::errc::no_such_file_or_directory)});
}

}  // namespace

// For /opt/z/bin/agent the folder is /opt/z/bin and the result /opt/z. For /agent the folder is
// the root, which has no relative path, so it fails.
Result<Path> workspace_of(const Path& executable) {
    if (!executable.has_relative_path()) return not_found("Unable to find executable folder");
    const Path folder = executable.parent_path();
    if (!folder.has_relative_path()) return not_found("Unable to find workspace folder");
    return folder.parent_path();
}

Result<Path> get_workspace_folder() {
    std::error_code error;
    const Path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(error);
    return workspace_of(executable);
}

Result<Path> get_config_folder() {
    return in_workspace("config");
}

Result<Path> get_log_folder() {
    return in_workspace("log");
}

Result<Path> get_networks_folder() {
    return in_workspace("networks");
}

Result<> init_workspace() {
    for (const auto& folder : {get_config_folder(), get_log_folder(), get_networks_folder()}) {
        if (!folder) return fail(folder.error());
        // One level is enough, as the parent already holds the executable's folder. The umask
        // narrows 0777, and a plain file of that name makes mkdir fail.
        if (!is_folder(*folder) && ::mkdir(folder->c_str(), 0777) != 0) return fail_errno();
    }
    return ok;
}

}  // namespace zolvcore::config
