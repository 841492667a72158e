#include "user_agent/ipc/network_commands.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/text.hpp"
#include "user_agent/ipc/daemons.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"

namespace user_agent::ipc {
namespace {

using network::protocol::control_commands::queue_get_circuits;
using std::chrono::milliseconds;

constexpr logging::Target log{"user_agent::ipc::ipc"};

constexpr std::uint64_t default_timeout_ms = 45'000;
constexpr std::uint64_t min_timeout_ms = 1'000;
constexpr std::uint64_t max_timeout_ms = 180'000;
constexpr Duration pause_between_checks = 750ms;

Result<std::string> read_network(const Json* data) {
    if (!data) return fail("Missing data field");
    return read_field<std::string>(*data, "network", "Missing network key", "Invalid name type");
}

/// The commands connection, then the events connection; neither until the daemon has shown its control port.
Task<std::vector<ConnectionHandle>> control_connections(std::string identifier) {
    const auto networks = co_await read_networks();
    const auto* entry = networks_handler::find_network(*networks, identifier);
    if (!entry || !entry->control_commands) co_return std::vector<ConnectionHandle>{};
    co_return std::vector{entry->control_commands, entry->control_events};
}

Task<bool> has_built_circuit(std::string identifier) {
    if ((co_await control_connections(identifier)).empty()) co_return false;
    co_return (co_await ask_daemon<std::uint64_t>(identifier, queue_get_circuits)).value_or(0) > 0;
}

Task<Result<>> restart_until_circuit(std::string identifier, Duration timeout) {
    if (!co_await networks_handler::has_network(identifier)) co_return fail("network_not_found");
    if (!co_await networks_handler::restart_network_service(identifier)) co_return fail("restart_failed");
    for (const auto& connection : co_await control_connections(identifier)) {
        co_await network::connection::close_then_apply_reconnection_policy(connection);
    }

    const Instant deadline = Clock::now() + timeout;
    while (!co_await has_built_circuit(identifier)) {
        if (Clock::now() >= deadline) co_return fail("timeout_waiting_circuit");
        co_await sleep_for(pause_between_checks);
    }
    co_return ok;
}

Task<Result<>> detach_network(const Json* data) {
    const auto identifier = read_network(data);
    if (!identifier) co_return fail(identifier.error());
    if (!co_await networks_handler::has_network(*identifier)) co_return fail("Network not found");
    for (const auto& connection : co_await control_connections(*identifier)) {
        co_await network::connection::close_with_no_reconnection(connection);
    }
    log.info("Removed network {}", *identifier);
    co_return ok;
}

}  // namespace

Task<Json> restart_network(const IpcRequest& request) {
    const auto identifier = read_network(request.data);
    if (!identifier) co_return outcome_reply("success", fail(identifier.error()));

    const Instant start = Clock::now();
    const auto outcome = co_await restart_until_circuit(*identifier, read_restart_timeout(*request.data));
    Json reply = outcome_reply("success", outcome);
    reply["network"] = *identifier;
    reply["elapsed_ms"] = std::chrono::floor<milliseconds>(Clock::now() - start).count();
    co_return reply;
}

Task<Json> remove_network(const IpcRequest& request) {
    co_return outcome_reply("removed", co_await detach_network(request.data));
}

Duration read_restart_timeout(const Json& data) {
    std::optional<std::uint64_t> asked;
    if (const Json* member = find_member(data, "timeout_ms")) {
        if (member->is_number_unsigned()) asked = member->get<std::uint64_t>();
        if (member->is_string()) asked = parse_integer<std::uint64_t>(member->get_ref<const std::string&>());
    }
    return milliseconds{std::clamp(asked.value_or(default_timeout_ms), min_timeout_ms, max_timeout_ms)};
}

}  // namespace user_agent::ipc
