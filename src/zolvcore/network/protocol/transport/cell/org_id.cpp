#include "zolvcore/network/protocol/transport/cell/org_id.hpp"

#include "base/text.hpp"
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::cell::org_id::org_id"};

Task<> synchronise_user(const TransportContext& transport) {
    if (transport.version >= rfc::pre_synchronisation) {
        co_return co_await change_transport_state(transport.connection, TransportState::user_synchronisation);
    }
    log.debug("Tenant is of type User. Sending list info cell...");
    co_await send_list_info_request(transport.connection);
    log.info("Sent list info request after receiving org ID for user tenant {}", transport.tenant_name);
}

Task<> synchronise_service(const TransportContext& transport) {
    if (transport.version >= rfc::pre_synchronisation) {
        co_return co_await change_transport_state(transport.connection, TransportState::service_synchronisation);
    }
    co_await cell::ask_for_users_after_org_id(transport, log);
}

Task<> synchronise(const TransportContext& transport) {
    if (transport.tenant) {
        const auto type = (co_await read_tenant_data(transport.tenant))->tenant_type;
        log.debug("Attempting to process org_id for tenant: {}, type: {}", transport.tenant_name, to_string(type));
        if (type == config::TenantType::user) co_return co_await synchronise_user(transport);
        if (type == config::TenantType::service) co_return co_await synchronise_service(transport);
    }
    log.error("Received OrgId cell for a tenant with an undefined type: {}. This should not happen.",
              transport.tenant ? transport.tenant_name : "");
}

}  // namespace

Task<> send_org_id_request(ConnectionHandle connection) {
    const auto tenant_name = co_await transport_tenant_name(connection);
    log.info("Asking the manager of {} for its organisation ID", tenant_name);
    co_await send_cell(connection, CellCommand::org_id);
}

Task<> cell::ask_for_users_after_org_id(const TransportContext& transport, logging::Target log) {
    log.debug("Tenant is of type Service. Sending list users request.");
    if (const auto sent = co_await send_list_users_request(transport.connection); !sent) {
        co_return log.error("Failed to send list users request after receiving org ID for service tenant {}: {}",
                            transport.tenant_name, sent.error().text);
    }
    log.info("Sent list users request after receiving org ID for service tenant {}", transport.tenant_name);
}

Task<Outcome> cell::handle_org_id_cell(const ReceivedCell& cell) {
    log.debug("Received OrgId cell response");
    auto id = text_of(cell.payload);
    if (!id.ends_with('\0')) {
        log.error("Invalid organisation_id format. Ignored cell");
        co_return Outcome::carry_on;
    }
    id.remove_suffix(1);

    if (!co_await update_transport(cell, [&](TransportData& data) { data.organisation_id = to_utf8_lossy(id); })) {
        log.error("Unable to store organisation id because transport data is unavailable");
        co_return Outcome::reconnect;
    }
    log.info("Successfully received the organisation ID of tenant {}", cell.tenant_name);
    co_await synchronise(cell);
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport
