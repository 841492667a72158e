// The manager reads or sets whether a published service is enabled. Only the record in memory changes.
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/cell/service_tenant.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::cell::service_state::service_state"};

enum Status : std::uint8_t { failed = 0, was_set = 1, is_disabled = 1, is_enabled = 2 };

/// Whether the service is enabled, after setting that to `wanted` if there is one.
Task<Result<bool>> exchange_state(TenantHandle handle, std::optional<bool> wanted) {
    if (!handle) co_return fail("Tenant reference could not be upgraded.");
    const auto tenant = co_await write_tenant_data(handle);
    if (const auto checked = check_service_tenant(*tenant); !checked) co_return fail(checked.error());
    auto* service = tenant->service();
    if (!service) co_return fail("Tenant '{}' is type Service, but data is not ServiceTenantData.", tenant->name);

    service->is_enabled = wanted.value_or(service->is_enabled);
    co_return service->is_enabled;
}

Task<Status> set_state(const ReceivedCell& cell) {
    const std::uint8_t command = cell.payload.front();
    log.debug("SERVICE_STATE: Received Set Service State request with command_byte: {}.", command);
    if (command > 1) {
        log.warn("SERVICE_STATE (Set): Invalid command_byte {} received.", command);
        co_return failed;
    }
    const auto enabled = co_await exchange_state(cell.tenant, command == 1);
    if (!enabled) {
        log.error("SERVICE_STATE (Set): {}", enabled.error());
        co_return failed;
    }
    log.info("SERVICE_STATE (Set): Tenant '{}' service state set to {}.", cell.tenant_name,
             *enabled ? "Enabled" : "Disabled");
    co_return was_set;
}

Task<Status> get_state(const ReceivedCell& cell) {
    if (cell.payload.empty()) {
        log.debug("SERVICE_STATE (Get Operation): Received Get Service State request (empty payload).");
    } else {
        log.warn(
            "SERVICE_STATE (Get Operation): Received request with non-empty payload (len: {}). Processing as Get "
            "request and ignoring payload content.",
            cell.payload.size());
    }
    const auto enabled = co_await exchange_state(cell.tenant, std::nullopt);
    if (!enabled) {
        log.error("SERVICE_STATE (Get Operation): {}", enabled.error());
        co_return failed;
    }
    co_return enabled.value() ? is_enabled : is_disabled;
}

}  // namespace

Task<Outcome> service_state_cell_handler(const ReceivedCell& cell) {
    std::uint8_t status = failed;
    if (cell.payload.size() == 1) {
        status = co_await set_state(cell);
        log.info("SERVICE_STATE (Set): Responding with status {} on channel {}.", status, cell.channel);
    } else if (cell.payload.size() == 2) {
        log.warn(
            "SERVICE_STATE: Received request with payload length 2. Expected 0 (Get) or 1 (Set), treating as "
            "malformed.");
        log.info("SERVICE_STATE (Malformed, len 2): Responding with error status {} on channel {}.", status,
                 cell.channel);
    } else {
        status = co_await get_state(cell);
        log.info("SERVICE_STATE (Get Operation): Responding with status {} on channel {}.", status, cell.channel);
    }
    log.debug("Sending SERVICE_STATE final response (payload: [{}]) on channel {}", status, cell.channel);
    co_await reply(cell, Bytes{status});
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport::cell
