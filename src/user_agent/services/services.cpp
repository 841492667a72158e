#include "user_agent/services/services.hpp"

#include "zolvcore/routing/interface/routes.hpp"
#include "zolvcore/state.hpp"

namespace user_agent::services {
namespace {

constexpr logging::Target log{"user_agent::services::services"};

}  // namespace

void add_service(service::ServiceHandler& table, const service::Declaration& declaration) {
    if (const auto added = table.add_service(declaration); !added) log.error("{}", added.error());
}

Task<> update_routes() {
    static Mutex<routing::interface::HostRoutes> host_routes;
    const auto routes = co_await host_routes.lock();
    auto wanted = (co_await service_handler_read())->route_addresses();
    co_await routes->set(std::move(wanted));
}

Task<> remove_tenant_services(service::TenantId tenant) {
    const auto removed = (co_await service_handler_write())->remove_tenant(tenant);
    if (!removed) {
        log.error("Err: {}", removed.error());
        co_return;
    }
    co_await update_routes();
}

service::ServiceDescription description_of(const network::protocol::transport::ListInfoService& listed) {
    return {.service_type = listed.service_type,
            .start_time = listed.start_time,
            .end_time = listed.end_time,
            .virtual_port = listed.virtual_port};
}

}  // namespace user_agent::services
