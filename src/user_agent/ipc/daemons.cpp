#include "user_agent/ipc/daemons.hpp"

#include "zolvcore/networks_handler/networks_handler.hpp"

namespace user_agent::ipc {

Task<bool> probe_connector_status(std::string network) {
    if (co_await networks_handler::get_network_info(network)) co_return true;

    const auto networks = co_await read_networks();
    const auto* entry = networks_handler::find_network(*networks, network);
    if (!entry || !entry->control_commands) co_return false;
    const auto control = co_await acquire_read_owned(entry->control_commands);
    co_return control->state == network::connection::ConnectionState::established;
}

}  // namespace user_agent::ipc
