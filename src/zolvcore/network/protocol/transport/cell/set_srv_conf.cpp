// The manager moves a published service. The answer says that the change was understood; the subscriber of
// `ServiceReconfigurationEvent` applies it afterwards.
#include "base/text.hpp"
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/cell/service_configuration.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::cell::set_srv_conf::set_srv_conf"};

/// Yields the status to answer with, if any.
Task<std::optional<std::uint8_t>> handle_set_srv_conf(const ReceivedCell& cell) {
    const auto text = text_of(cell.payload);
    if (const auto checked = check_utf8(text); !checked) {
        log.error("Failed to decode SET_SRV_CONF payload as UTF-8: {}. The payload was: {}", checked.error(),
                  byte_list(cell.payload));
        co_return refused;
    }
    if (!cell.tenant) {
        log.error(
            "default_set_srv_conf_handler: Failed to upgrade weak reference to tenant. Cannot process SET_SRV_CONF.");
        co_return std::nullopt;
    }
    const bool is_portal = config::is_portal_service(*co_await read_tenant_data(cell.tenant)).value_or(false);

    log.debug("Handling SET_SRV_CONF for tenant '{}' with payload: {}", cell.tenant_name, text);
    auto change = parse_reconfiguration(text, is_portal && cell.version >= rfc::portal_services);
    if (!change) {
        log.error(
            "Error handling SET_SRV_CONF for tenant {}: {}. An error response should have been sent by "
            "handle_set_srv_conf.",
            cell.tenant_name, change.error());
        co_return refused;
    }
    change->tenant_id = cell.tenant_name;
    co_await pub_sub::publish(std::move(*change));
    log.debug("Published ServiceReconfigurationEvent for tenant '{}'", cell.tenant_name);
    co_return accepted;
}

}  // namespace

Task<Outcome> default_set_srv_conf_handler(const ReceivedCell& cell) {
    const auto status = co_await handle_set_srv_conf(cell);
    if (status) co_await send_cell(cell.connection, cell.command, Bytes{*status});
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport::cell
