#include "user_agent/ipc/status_commands.hpp"

#include "user_agent/ipc/daemons.hpp"
#include "user_agent/ipc/publishers.hpp"
#include "zolvcore/config/config.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"
#include "zolvcore/service/service_handler.hpp"

namespace user_agent::ipc {
namespace {

using network::protocol::control_commands::queue_get_circuits;

/// The names of the user tenants, by the network that their document names.
Task<std::map<std::string, std::vector<std::string>>> user_tenants_by_network() {
    const auto repository = co_await read_repository();
    std::map<std::string, std::vector<std::string>> names;
    for (const auto& handle : repository->user_tenants) {
        const auto tenant = co_await acquire_read_owned(handle);
        if (const auto network = config::get_network_key(*tenant)) names[*network].push_back(tenant->name);
    }
    co_return names;
}

Task<std::string_view> overall_state() {
    const auto daemons = co_await networks_handler::list_daemons();
    auto circuits = ask_daemons<std::uint64_t>(daemons.with_control, queue_get_circuits);
    while (const auto built = co_await circuits.receive()) {
        if (built->value.value_or(0) > 0) co_return "working";
    }
    if (!daemons.with_control.empty()) co_return "starting";
    for (const auto& network : daemons.without_control) {
        if (co_await networks_handler::get_network_info(network)) co_return "starting";
    }
    co_return "stopped";
}

}  // namespace

Task<Json> get_services(const IpcRequest&) {
    const auto listing = (co_await service_handler_read())->get_services();
    Json services = Json::array();
    for (const auto& service : listing) {
        Json object = service_object(service);
        for (const auto& name : service.tenant_names) {
            object["tenants"] = Json::array({name});
            services.push_back(object);
        }
    }
    co_return Json{{"services", std::move(services)}};
}

Task<Json> get_networks_status(const IpcRequest&) {
    auto tenants = co_await user_tenants_by_network();
    Json networks = Json::array();
    const auto list = [&](const std::string& name, std::string_view connector, std::string_view status) {
        networks.push_back(
            {{"connector_status", connector}, {"name", name}, {"network_status", status}, {"tenants", tenants[name]}});
    };

    const auto daemons = co_await networks_handler::list_daemons();
    for (const auto& network : daemons.without_control) list(network, "stopped", "unknown");
    auto circuits = ask_daemons<std::uint64_t>(daemons.with_control, queue_get_circuits);
    while (const auto built = co_await circuits.receive()) {
        if (built->value) {
            list(built->network, "running", *built->value > 0 ? "working" : "error");
        } else {
            const bool accepts_connections = co_await networks_handler::get_network_info(built->network);
            list(built->network, accepts_connections ? "running" : "error", "unknown");
        }
    }
    co_return Json{{"networks", std::move(networks)}};
}

Task<Json> get_darknet_state(const IpcRequest&) {
    const auto state = co_await overall_state();
    co_return Json{{"state", state}};
}

Task<Json> get_connector_status(const IpcRequest&) {
    for (const auto& network : co_await networks_handler::list_networks()) {
        if (co_await probe_connector_status(network)) co_return Json{{"state", "running"}};
    }
    co_return Json{{"state", "stopped"}};
}

}  // namespace user_agent::ipc
