#include "zolvcore/system/service_manager.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/ranges.h>

#include "base/async/runtime.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace zolvcore::system {
namespace {

using CommandLine = std::vector<std::string>;

/// How one kind of service manager keeps one service.
struct ManagedService {
    Path file;
    mode_t file_mode;
    Result<std::string> (*file_content)(const ServiceDefinition&);
    CommandLine reload;  ///< Empty for a manager that reads the file afresh every time.
    CommandLine enable;
    CommandLine disable;
    CommandLine start;
    CommandLine stop;
    /// Both empty for a manager that keeps no record of a failed service.
    CommandLine has_failed;
    CommandLine forget_failure;
};

ManagedService under_systemd(const std::string& name) {
    // Spelt out, or a name that ends in ".socket" or ".target" would be taken for a unit of that type.
    const std::string unit = name + ".service";
    return {
        .file = "/etc/systemd/system/" + unit,
        .file_mode = 0644,
        .file_content = systemd_unit,
        .reload = {"systemctl", "daemon-reload"},
        .enable = {"systemctl", "enable", unit},
        .disable = {"systemctl", "disable", unit},
        .start = {"systemctl", "start", unit},
        .stop = {"systemctl", "stop", unit},
        .has_failed = {"systemctl", "is-failed", "--quiet", unit},
        .forget_failure = {"systemctl", "reset-failed", unit},
    };
}

ManagedService under_openrc(const std::string& name) {
    return {
        .file = "/etc/init.d/" + name,
        .file_mode = 0755,
        .file_content = openrc_script,
        .reload = {},
        .enable = {"rc-update", "add", name, "default"},
        .disable = {"rc-update", "del", name, "default"},
        .start = {"rc-service", name, "start"},
        .stop = {"rc-service", name, "stop"},
        .has_failed = {},
        .forget_failure = {},
    };
}

Result<> check_service_name(std::string_view name) {
    if (name.empty() || name.starts_with('-') || name.starts_with('.') || !is_alphanumeric_or(name, "-._")) {
        return fail("Invalid service name {}", in_quotes(name));
    }
    return ok;
}

/// What passes stands for itself between quotes, both for systemd and in the two rounds of OpenRC's shell.
Result<> check_definition(const ServiceDefinition& definition) {
    CommandLine texts = definition.arguments;
    texts.push_back(definition.program);
    for (const auto& text : texts) {
        if (!is_utf8(text) || has_control_character(text) || text.find_first_of("\"'`\\$") != std::string::npos) {
            return fail("{} cannot be written into a service file", in_quotes(text));
        }
    }
    return check_service_name(definition.name);
}

Task<Result<ManagedService>> find_service(const std::string& name) {
    if (const auto valid = check_service_name(name); !valid) co_return fail(valid.error());
    co_return co_await blocking([&]() -> Result<ManagedService> {
        // systemd is the manager only where it is the running init; its commands may be installed elsewhere too.
        if (is_folder("/run/systemd/system")) return under_systemd(name);
        if (find_program("rc-service")) return under_openrc(name);
        return fail(Error{"Only systemd and OpenRC are supported", std::make_error_code(std::errc::not_supported)});
    });
}

Task<Result<>> run(const CommandLine& line) {
    if (line.empty()) co_return ok;
    const auto ran = co_await run_command({.arguments = line});
    if (!ran) co_return fail(ran.error());
    if (ran->succeeded()) co_return ok;
    co_return fail("{} ended with status {}: {}", fmt::join(line, " "), ran->status, trim(ran->errors));
}

/// systemd refuses to forget a service that has not failed, once it has let go of it: that is no error.
Task<Result<>> forget_failure(const ManagedService& service) {
    if (service.has_failed.empty()) co_return ok;
    const auto checked = co_await run_command({.arguments = service.has_failed});
    if (!checked) co_return fail(checked.error());
    if (!checked->succeeded()) co_return ok;
    co_return co_await run(service.forget_failure);
}

Task<Result<>> control_service(std::string name, CommandLine ManagedService::* action) {
    const auto service = co_await find_service(name);
    if (!service) co_return fail(service.error());
    co_return co_await run(*service.*action);
}

}  // namespace

Result<std::string> systemd_unit(const ServiceDefinition& definition) {
    if (const auto valid = check_definition(definition); !valid) return fail(valid.error());
    std::string command = fmt::format("\"{}\"", definition.program);
    for (const auto& argument : definition.arguments) command += fmt::format(" \"{}\"", argument);
    return fmt::format(R"([Unit]
Description={}
After=network.target

[Service]
ExecStart={}
Restart=on-failure
RestartSec=5

[Install]
WantedBy=multi-user.target
)",
                       definition.name, replace_all(command, "%", "%%"));
}

Result<std::string> openrc_script(const ServiceDefinition& definition) {
    if (const auto valid = check_definition(definition); !valid) return fail(valid.error());
    CommandLine arguments;
    for (const auto& argument : definition.arguments) arguments.push_back(fmt::format("'{}'", argument));
    return fmt::format(R"(#!/sbin/openrc-run

description="{}"
supervisor=supervise-daemon
respawn_delay=5
command="'{}'"
command_args="{}"

depend() {{
    use net
}}
)",
                       definition.name, definition.program, fmt::join(arguments, " "));
}

Task<Result<>> install_service(ServiceDefinition definition) {
    const auto service = co_await find_service(definition.name);
    if (!service) co_return fail(service.error());
    const auto content = service->file_content(definition);
    if (!content) co_return fail(content.error());

    const auto access = FileAccess::with_mode(service->file_mode);
    const auto written = co_await blocking([&] { return replace_file(service->file, *content, access); });
    if (!written) co_return written;
    if (auto reloaded = co_await run(service->reload); !reloaded) co_return reloaded;
    co_return co_await run(service->enable);
}

Task<Result<>> start_service(std::string name) {
    return control_service(std::move(name), &ManagedService::start);
}

Task<Result<>> stop_service(std::string name) {
    return control_service(std::move(name), &ManagedService::stop);
}

Task<Result<>> uninstall_service(std::string name) {
    const auto service = co_await find_service(name);
    if (!service) co_return fail(service.error());

    // The file goes even if the service could not be disabled: without it, nothing starts at the next boot.
    const auto disabled = co_await run(service->disable);
    // A failed service stays on the manager's list, without its file, and the system is "degraded" until it goes.
    const auto forgotten = co_await forget_failure(*service);
    const auto removed = co_await blocking([&] { return ::unlink(service->file.c_str()) == 0 ? ok : fail_errno(); });
    if (!removed) co_return removed;
    const auto reloaded = co_await run(service->reload);
    if (!disabled) co_return disabled;
    co_return forgotten ? reloaded : forgotten;
}

}  // namespace zolvcore::system
