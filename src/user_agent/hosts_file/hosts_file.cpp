#include "user_agent/hosts_file/hosts_file.hpp"

#include <fcntl.h>

#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "zolvcore/service/service_handler.hpp"
#include "zolvcore/state.hpp"

namespace user_agent::hosts_file {
namespace {

constexpr logging::Target log{"user_agent::hosts_file::hosts_file"};

constexpr std::string_view marker = "# Zolvane entry";

/// Anything else could add a name or a line that the next rewrite would take for the user's.
bool is_one_word(std::string_view name) {
    return !name.empty() && is_utf8(name) && !has_white_space(name) && !has_control_character(name) &&
           !name.contains('#');
}

std::string build_block(const std::map<std::string, Ipv4>& names) {
    std::string block;
    for (const auto& [name, address] : names) {
        if (is_one_word(name)) {
            block += fmt::format("{} {} {}\n", address, name, marker);
        } else {
            log.error("Name left out of the hosts file: {}", in_quotes(name));
        }
    }
    return block;
}

std::string get_template(std::string_view content) {
    auto kept = lines(content);
    std::erase_if(kept, [](std::string_view line) { return line.contains(marker); });
    return fmt::to_string(fmt::join(kept, "\n"));
}

/// The file is a mount point, or its folder takes no new files.
bool forbids_renaming(const Error& error) {
    using enum std::errc;
    const auto is_cause = [&](std::errc cause) { return error.cause == cause; };
    return std::ranges::any_of(std::array{device_or_resource_busy, cross_device_link, read_only_file_system,
                                          permission_denied, operation_not_permitted},
                               is_cause);
}

/// Cut to length afterwards, so that no reader ever finds the file empty.
Result<> overwrite(const Path& path, std::string_view content) {
    const UniqueFd file{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    if (!file) return fail_errno();
    if (auto written = write_all(file.get(), content); !written) return written;
    if (::ftruncate(file.get(), std::ssize(content)) != 0 || ::fsync(file.get()) != 0) return fail_errno();
    return ok;
}

Result<> write_hosts_file(const Path& path, std::string_view content, std::string_view old_content) {
    auto written = replace_file(path, content);
    if (written || !forbids_renaming(written.error())) return written;

    written = overwrite(path, content);
    // A line that was cut short has no marker, and would stay for ever.
    if (!written) std::ignore = overwrite(path, old_content);
    return written;
}

void rewrite(const Path& path, const std::map<std::string, Ipv4>& names) {
    const auto old_content = read_file(path);
    if (!old_content || !is_utf8(*old_content)) {
        log.error("{}", old_content ? "Unable to read hosts file content" : "Unable to open hosts file");
        log.error("Unable to build hosts file as get_template failed");
        return;
    }
    const std::string content = get_template(*old_content) + "\r\n" + build_block(names);
    log.trace("New host file content: {}", content);
    if (const auto written = write_hosts_file(path, content, *old_content); !written) {
        log.error("Hosts file writing failed: {}", written.error());
        return;
    }
    log.debug("Hosts file written successfully");
}

}  // namespace

Task<> update_hosts_file(Path path) {
    static Mutex<> hosts_file_lock;
    // The turn comes first: a picture of the table taken while waiting for it could overwrite a newer one.
    const Turn turn = co_await hosts_file_lock.lock();
    const auto names = (co_await service_handler_read())->domain_names();
    co_await blocking([&] { rewrite(path, names); });
}

}  // namespace user_agent::hosts_file
