// The agent's shared state, and the locks that lead to it. For the agent strand only.
//
// One lock, the repository's, comes first; after it the networks map, the service table, one tenant or one
// connection. An access holds both. Reads nest freely. A write access excludes every other access of any kind, the
// caller's own included, so hold none when you ask for one.
//
// Keep an access for a few lines: copy what you need, or change it, and let go. None is ever held across DNS, a
// pause, a command, a probe, a save or `publish`. An operation that takes a handle locks for itself and is called
// with no access held; one that takes a record is a plain function, called through an access.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/async/lock.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore {

namespace config {
struct TenantConfig;
struct AuthenticationMap;
}  // namespace config
namespace network::connection {
struct Connection;
}
namespace networks_handler {
struct NetworkEntry;
}
namespace service {
class ServiceHandler;
}

using config::TenantConfig;
using network::connection::Connection;
using networks_handler::NetworkEntry;

using TenantHandle = Shared<TenantConfig>;
using ConnectionHandle = Shared<Connection>;
/// By network identifier.
using NetworksMap = std::map<std::string, NetworkEntry>;

struct TenantRepository {
    /// In the order in which they were added.
    std::vector<TenantHandle> user_tenants;
    std::vector<TenantHandle> service_tenants;

    /// Set once and never replaced.
    Shared<NetworksMap> networks;
    Shared<service::ServiceHandler> services;
    Shared<config::AuthenticationMap> authentication_map;
};

/// The process's repository, created on first use.
const Shared<TenantRepository>& tenant_repository();

using RepositoryReadAccess = ReadGuard<TenantRepository>;
using RepositoryWriteAccess = WriteGuard<TenantRepository>;

Task<RepositoryReadAccess> read_repository(Where where = Where::current());
Task<RepositoryWriteAccess> write_repository(Where where = Where::current());

/// The repository and one record under it, both held for reading (a const Record) or both for writing. To reach a
/// second record while holding a write access, lock it alone with `acquire_read_owned` or `acquire_write_owned`.
template <class Record>
struct [[nodiscard]] Access {
    Guard<std::conditional_t<std::is_const_v<Record>, const TenantRepository, TenantRepository>> repository;
    Guard<Record> record;

    Record& operator*() const { return *record; }
    Record* operator->() const { return &*record; }

    void release() {
        record.release();
        repository.release();
    }
};

template <class Record>
Task<Access<const Record>> read_access(Shared<Record> record, Where where) {
    auto repository = co_await read_repository(where);
    co_return Access<const Record>{std::move(repository), co_await acquire_read_owned(std::move(record), where)};
}

template <class Record>
Task<Access<Record>> write_access(Shared<Record> record, Where where) {
    auto repository = co_await write_repository(where);
    co_return Access<Record>{std::move(repository), co_await acquire_write_owned(std::move(record), where)};
}

using TenantReadAccess = Access<const TenantConfig>;
using TenantWriteAccess = Access<TenantConfig>;
using ConnectionReadAccess = Access<const Connection>;
using ConnectionWriteAccess = Access<Connection>;
using NetworksReadAccess = Access<const NetworksMap>;
using NetworksWriteAccess = Access<NetworksMap>;
using ServicesReadAccess = Access<const service::ServiceHandler>;
using ServicesWriteAccess = Access<service::ServiceHandler>;

Task<TenantReadAccess> read_tenant_data(TenantHandle tenant, Where where = Where::current());
Task<TenantWriteAccess> write_tenant_data(TenantHandle tenant, Where where = Where::current());
Task<ConnectionReadAccess> read_connection(ConnectionHandle connection, Where where = Where::current());
Task<ConnectionWriteAccess> write_connection(ConnectionHandle connection, Where where = Where::current());
Task<NetworksReadAccess> read_networks(Where where = Where::current());
Task<NetworksWriteAccess> write_networks(Where where = Where::current());
Task<ServicesReadAccess> service_handler_read(Where where = Where::current());
Task<ServicesWriteAccess> service_handler_write(Where where = Where::current());

}  // namespace zolvcore
