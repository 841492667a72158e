// The cells by which a user's remote services follow the manager. They only decode: the handlers of their events change
// the service table. A push is acknowledged whether or not anything in it could be used.
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/cell/service_records.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"
#include "zolvcore/service/service_handler.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

constexpr logging::Target list_log{"zolvcore::network::protocol::transport::cell::list_info::list_info"};
constexpr logging::Target new_serv_log{"zolvcore::network::protocol::transport::cell::new_serv::new_serv"};
constexpr logging::Target rem_serv_log{"zolvcore::network::protocol::transport::cell::rem_serv::rem_serv"};
constexpr logging::Target new_clear_log{"zolvcore::network::protocol::transport::cell::new_clear::new_clear"};
constexpr logging::Target rem_clear_log{"zolvcore::network::protocol::transport::cell::rem_clear::rem_clear"};
constexpr logging::Target info_log{"zolvcore::network::protocol::transport::cell::service_info::service_info"};

Task<> acknowledge(const ReceivedCell& push) {
    return send_cell(push.connection, push.command, Bytes{cell::accepted});
}

Task<Outcome> acknowledge_and_publish(const ReceivedCell& push, TransportEvent event) {
    co_await acknowledge(push);
    co_await publish_transport_event(push.connection, std::move(event));
    co_return Outcome::carry_on;
}

}  // namespace

Task<> send_list_info_request(ConnectionHandle connection) {
    const auto tenant_name = co_await transport_tenant_name(connection);
    list_log.info("Asking the manager for the applications list of tenant {}", tenant_name);
    co_await send_cell(connection, CellCommand::list_info);
}

Task<Outcome> cell::list_info_cell_handler(const ReceivedCell& cell) {
    list_log.debug("Received list_info cell response");
    auto services = parse_list_info_services(cell.payload, cell.version);
    list_log.info("Received the list of applications for tenant {} (number of services = {}) ", cell.tenant_name,
                  services.size());
    co_await publish_transport_event(cell.connection, event::ListInfo{std::move(services)});
    co_return Outcome::carry_on;
}

Task<Outcome> cell::new_serv_cell_handler(const ReceivedCell& cell) {
    new_serv_log.debug("Received New_Serv cell");
    return acknowledge_and_publish(cell, event::NewServ{parse_list_info_services(cell.payload, cell.version)});
}

Task<Outcome> cell::rem_serv_cell_handler(const ReceivedCell& cell) {
    rem_serv_log.debug("Received Rem_Serv cell");
    return acknowledge_and_publish(cell, event::RemServ{parse_onion_addresses(cell.payload)});
}

Task<Outcome> cell::new_clear_cell_handler(const ReceivedCell& cell) {
    new_clear_log.debug("Received New_Clear cell");
    return acknowledge_and_publish(cell, event::NewClear{parse_list_info_services(cell.payload, cell.version)});
}

Task<Outcome> cell::rem_clear_cell_handler(const ReceivedCell& cell) {
    rem_clear_log.debug("Received Rem_Clear cell");
    return acknowledge_and_publish(cell, event::RemClear{parse_list_info_services(cell.payload, cell.version)});
}

Task<Outcome> cell::service_info_cell_handler(const ReceivedCell& cell) {
    info_log.debug("Received Service_Info cell");
    if (auto record = parse_service_info(cell.payload, cell.version)) {
        record->previous_virtual_port = (co_await service_handler_read())->get_virtual_port(record->onion_address);
        co_await publish_transport_event(cell.connection, event::ServiceInfo{{std::move(*record)}});
    }
    co_await acknowledge(cell);
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport
