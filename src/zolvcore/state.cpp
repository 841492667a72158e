#include "zolvcore/state.hpp"

#include "zolvcore/config/authentication_map.hpp"
#include "zolvcore/config/config.hpp"
#include "zolvcore/network/connection/connection.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/service/service_handler.hpp"

namespace zolvcore {

const Shared<TenantRepository>& tenant_repository() {
    static const auto repository = make_locked<TenantRepository>(TenantRepository{
        .networks = make_locked<NetworksMap>(),
        .services = make_locked<service::ServiceHandler>(),
        .authentication_map = make_locked<config::AuthenticationMap>(),
    });
    return repository;
}

Task<RepositoryReadAccess> read_repository(Where where) {
    return acquire_read_owned(tenant_repository(), where);
}

Task<RepositoryWriteAccess> write_repository(Where where) {
    return acquire_write_owned(tenant_repository(), where);
}

Task<TenantReadAccess> read_tenant_data(TenantHandle tenant, Where where) {
    return read_access(std::move(tenant), where);
}

Task<TenantWriteAccess> write_tenant_data(TenantHandle tenant, Where where) {
    return write_access(std::move(tenant), where);
}

Task<ConnectionReadAccess> read_connection(ConnectionHandle connection, Where where) {
    return read_access(std::move(connection), where);
}

Task<ConnectionWriteAccess> write_connection(ConnectionHandle connection, Where where) {
    return write_access(std::move(connection), where);
}

Task<NetworksReadAccess> read_networks(Where where) {
    auto repository = co_await read_repository(where);
    auto networks = co_await acquire_read_owned(repository->networks, where);
    co_return NetworksReadAccess{std::move(repository), std::move(networks)};
}

Task<NetworksWriteAccess> write_networks(Where where) {
    auto repository = co_await write_repository(where);
    auto networks = co_await acquire_write_owned(repository->networks, where);
    co_return NetworksWriteAccess{std::move(repository), std::move(networks)};
}

Task<ServicesReadAccess> service_handler_read(Where where) {
    auto repository = co_await read_repository(where);
    auto services = co_await acquire_read_owned(repository->services, where);
    co_return ServicesReadAccess{std::move(repository), std::move(services)};
}

Task<ServicesWriteAccess> service_handler_write(Where where) {
    auto repository = co_await write_repository(where);
    auto services = co_await acquire_write_owned(repository->services, where);
    co_return ServicesWriteAccess{std::move(repository), std::move(services)};
}

}  // namespace zolvcore
