#include "zolvcore/routing/interface/routes.hpp"

#include <algorithm>

#include "base/process.hpp"
#include "base/text.hpp"
#include "zolvcore/routing/addresses.hpp"

namespace zolvcore::routing::interface {
namespace {

constexpr logging::Target log{"zolvcore::routing::interface::interface"};

using Arguments = std::vector<std::string>;
/// Positions in a list of commands.
using Failures = std::set<std::size_t>;

Arguments add_route(Ipv4 address) {
    return {"route", "add", fmt::format("{}/32", address), "via", tun_address.to_string()};
}

Arguments remove_route(Ipv4 address) {
    return {"route", "del", fmt::format("{}/32", address)};
}

/// Nothing when `ip` failed without naming a line, as one does that knows no batches.
Task<std::optional<Failures>> run_as_batch(const std::vector<Arguments>& commands) {
    std::string script;
    for (const Arguments& command : commands) script += fmt::format("{}\n", fmt::join(command, " "));
    const auto result = co_await run_command({.arguments = {"ip", "-force", "-batch", "-"}, .input = script});
    if (!result) co_return std::nullopt;

    constexpr std::string_view complaint = "Command failed -:";
    Failures failures;
    for (const std::string_view line : lines(result->errors)) {
        if (!line.starts_with(complaint)) continue;
        if (const auto number = parse_integer<std::size_t>(line.substr(complaint.size()))) failures.insert(*number - 1);
    }
    if (!result->succeeded() && failures.empty()) co_return std::nullopt;
    co_return failures;
}

Task<Failures> run_ip(std::vector<Arguments> commands) {
    if (commands.size() > 1) {
        if (auto failures = co_await run_as_batch(commands)) co_return std::move(*failures);
    }
    Failures failures;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        commands[i].insert(commands[i].begin(), "ip");
        const auto result = co_await run_command({.arguments = std::move(commands[i])});
        if (!result || !result->succeeded()) failures.insert(i);
    }
    co_return failures;
}

std::vector<Ipv4> difference(const std::set<Ipv4>& all, const std::set<Ipv4>& except) {
    std::vector<Ipv4> rest;
    std::ranges::set_difference(all, except, std::back_inserter(rest));
    return rest;
}

Task<Failures> run_for_each(const std::vector<Ipv4>& addresses, Arguments (*command)(Ipv4)) {
    std::vector<Arguments> commands;
    std::ranges::transform(addresses, std::back_inserter(commands), command);
    return run_ip(std::move(commands));
}

}  // namespace

Task<> HostRoutes::set(std::set<Ipv4> wanted) {
    const auto missing = difference(wanted, installed_);
    const auto not_added = co_await run_for_each(missing, add_route);
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (not_added.contains(i)) {
            // Most likely the machine has a route of its own for this address, which is not ours to delete later.
            log.error("Error while trying to add route in system table: {}", missing[i]);
        } else {
            log.debug("Route added with success");
            installed_.insert(missing[i]);
        }
    }

    const auto unused = difference(installed_, wanted);
    const auto not_removed = co_await run_for_each(unused, remove_route);
    for (std::size_t i = 0; i < unused.size(); ++i) {
        if (not_removed.contains(i)) {
            log.error("Error while trying to remove route in system table: {}", unused[i]);
        } else {
            log.debug("Route removed with success");
        }
        // Also after a failure: the route had gone already, and the next one for this address may be somebody else's.
        installed_.erase(unused[i]);
    }
}

}  // namespace zolvcore::routing::interface
