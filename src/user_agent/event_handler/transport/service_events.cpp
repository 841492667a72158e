#include "user_agent/event_handler/transport/service_events.hpp"

#include "base/text.hpp"
#include "user_agent/hosts_file/hosts_file.hpp"
#include "user_agent/ipc/publishers.hpp"
#include "user_agent/services/keys.hpp"
#include "user_agent/services/services.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/network/protocol/control_commands/sync_flag.hpp"

namespace user_agent::event_handler::transport {
namespace {

using namespace network::protocol::control_commands;
using config::AuthenticationEntry;
using config::AuthenticationMap;
using Services = std::vector<ListInfoService>;

constexpr logging::Target log{"user_agent::event_handler::transport::transport"};
constexpr logging::Target ipc_log{"user_agent::ipc::ipc"};

/// What is logged when an event cannot be applied.
struct Refusals {
    std::string_view no_transport;
    std::string_view no_organisation;
};

constexpr Refusals list_info_refusals{
    "Unable to retrieve transport data while handling listInfo",
    "Organisation id not received. Could not handle listInfo",
};
constexpr Refusals new_serv_refusals{
    "Unable to retrieve transport data while handling new serv",
    "Unable to handle new serv cell as organisation id has not been retrieved previously",
};
constexpr Refusals new_clear_refusals{
    "Unable to handle new clear cell as tenant could not be found for connection",
    "Unable to handle new clear cell as organisation id has not been retrieved previously",
};
constexpr Refusals rem_clear_refusals{
    "Unable to handle rem clear cell as tenant could not be found for connection",
    "Unable to handle rem clear cell as organisation id has not been retrieved previously",
};

Task<std::optional<TransportSnapshot>> snapshot_with_organisation(ConnectionHandle connection, Refusals refusals) {
    auto transport = co_await transport_context_of_connection(connection);
    if (transport && transport->organisation_id) co_return transport;
    log.error("{}", transport ? refusals.no_organisation : refusals.no_transport);
    co_return std::nullopt;
}

/// The handling of one event that grants services. It holds the authentication map until the keys are queued.
struct Grant {
    WriteGuard<AuthenticationMap> keys;
    TransportSnapshot transport;
    config::KeyOwner owner;
    std::int64_t flag = 0;
};

Task<std::optional<Grant>> begin_grant(ConnectionHandle connection, Refusals refusals) {
    // The map comes first: the connection may end during the wait for it.
    auto keys = co_await services::lock_authentication_map();
    auto transport = co_await snapshot_with_organisation(connection, refusals);
    if (!transport) co_return std::nullopt;
    if (!transport->username) {
        log.error("Unable to retrieve authentication username from tenant because tenant is not a user tenant");
        co_return std::nullopt;
    }
    const auto flag = draw_positive_sync_flag();
    if (!flag) {
        log.error("Unable to declare the services of tenant {}: {}", transport->tenant_name, flag.error());
        co_return std::nullopt;
    }
    config::KeyOwner owner{*transport->username, *transport->organisation_id};
    co_return Grant{std::move(keys), std::move(*transport), std::move(owner), *flag};
}

void declare_services(service::ServiceHandler& table, const Grant& grant, const Services& granted) {
    for (const auto& service : granted) {
        for (const auto& address : service.clear_services) {
            services::add_service(table, {.onion_address = service.onion_address,
                                          .network = grant.transport.network,
                                          .description = services::description_of(service),
                                          .address = address.text,
                                          .tenant_id = grant.transport.tenant_id,
                                          .tenant_name = grant.transport.tenant_name,
                                          .sync_flag = static_cast<std::uint64_t>(grant.flag)});
        }
    }
}

/// Yields the entries that were stored: one for each service that has a name or an address.
std::vector<AuthenticationEntry> record_keys(const Grant& grant, const Services& granted) {
    std::vector<AuthenticationEntry> recorded;
    for (const auto& service : granted) {
        if (service.clear_services.empty()) continue;
        AuthenticationEntry entry{service.onion_address, grant.owner, grant.transport.authentication_private_key,
                                  grant.flag, grant.transport.tenant_id};
        if (const auto inserted = auth_map_insert(*grant.keys, entry); inserted) {
            recorded.push_back(std::move(entry));
        } else {
            log.error("Unable to add element in authentication map: {}", inserted.error());
        }
    }
    return recorded;
}

/// Without a control connection nothing is queued: its login will bring the daemon up to date.
Task<bool> can_load_keys(const Grant& grant) {
    if (co_await config::get_tenant_control_connection(grant.transport.tenant)) co_return true;
    log.warn("Invalid control commands connection.");
    co_return false;
}

/// Leaves the map and the daemon with the keys of this list and no others of the tenant, under whichever name.
Task<> replace_keys(const Grant& grant, const Services& listed) {
    auto owners = auth_map_owners(*grant.keys, grant.transport.tenant_id);
    owners.insert(grant.owner);
    record_keys(grant, listed);
    for (const auto& owner : owners) auth_map_drain(*grant.keys, owner, grant.flag);
    log.debug("Zolvane authentication private key loaded in memory");
    log.debug("Zolvane organisation id: {}", grant.owner.organisation_id);

    if (!co_await can_load_keys(grant)) co_return;
    const auto& network = grant.transport.network;
    const auto keys = auth_map_select(*grant.keys, grant.owner);
    // The keys and their clears in one go: a restatement between them would lose its keys to the clear.
    KeyPass pass;
    services::add_private_keys(pass, keys, grant.flag);
    for (const auto& key : keys) log.debug("Element: {}", key.onion_address);
    for (const auto& owner : owners) {
        pass.clear_old_priv_keys_username_org_flag(owner.organisation_id, owner.username, grant.flag);
    }
    co_await queue_key_pass(network, std::move(pass));
}

Task<> mark_synchronised(ConnectionHandle connection) {
    const auto access = co_await write_connection(connection);
    if (auto* transport = access->data<TransportData>()) {
        transport->synchronised = true;
    } else {
        log.error("Unable to mark transport as synchronized because the current protocol is not transport");
    }
}

Task<> follow_table() {
    co_await services::update_routes();
    co_await hosts_file::update_hosts_file();
}

/// What is announced must still hold: the routes and the hosts file take long enough for a disconnection.
Task<> finish_grant(ConnectionHandle connection, Grant grant, const Services& granted) {
    grant.keys.release();
    co_await follow_table();
    if (co_await speaks_for_tenant(connection)) {
        ipc::publish_services_event(granted, "added", grant.transport.tenant_name);
    }
}

/// Whether the tenant has a name, an address or a key for the service: what its manager's lists gave it.
bool is_granted(const service::ServiceHandler& table, const AuthenticationMap& keys, const TransportSnapshot& transport,
                const std::string& onion_address) {
    const auto names = table.get_clear_services_by_hidden_service_and_tenant(onion_address, transport.tenant_id);
    if (names && !names->empty()) return true;
    // A service whose names were all taken away keeps its key until the service itself goes.
    const auto key = keys.entries.find(onion_address);
    return key != keys.entries.end() && key->second.tenant_id == transport.tenant_id;
}

/// A manager takes back only what it granted to this tenant: the daemon's word for a service drops every user's public
/// key for it, so another address, such as that of a service that another organisation publishes on this machine,
/// would shut that service's users out.
Task<> withdraw_hidden_services(const TransportSnapshot& transport, const std::vector<std::string>& onion_addresses) {
    std::vector<std::string> granted;
    // The map before the table, as a grant takes them.
    auto keys = co_await services::lock_authentication_map();
    {
        const auto table = co_await service_handler_write();
        for (const auto& address : onion_addresses) {
            if (is_granted(*table, *keys, transport, address)) {
                granted.push_back(address);
            } else {
                // The manager's text, checked for its length and ending only.
                log.warn("Ignored {} in REM_SERV: tenant {} was not granted it", in_quotes(address),
                         transport.tenant_name);
            }
        }
        for (const auto& address : granted) table->remove_tenant_hidden_service(address, transport.tenant_id);
    }
    if (granted.empty()) co_return;
    // Or the next resynchronisation would load their keys again.
    for (const auto& address : granted) auth_map_remove(*keys, address, transport.tenant_id);
    // The daemon has no word for one key of a user: a pass of her own leaves it without those of these services.
    if (transport.username && transport.organisation_id) {
        co_await services::reload_private_keys(transport.network, *keys,
                                               {*transport.username, *transport.organisation_id});
    }
    keys.release();
    if (co_await config::get_tenant_control_connection(transport.tenant)) {
        for (const auto& address : granted) co_await queue_del_pub_key_onion_for_one_user(transport.network, address);
    } else {
        log.warn("Control commands connection unavailable while handling REM_SERV; OP cleanup skipped");
    }
    co_await follow_table();
}

std::string debug_form(const std::vector<config::ServiceAddress>& addresses) {
    std::vector<std::string> items;
    for (const auto& [kind, text] : addresses) {
        const bool is_name = kind == config::ServiceAddress::Kind::domain_name;
        items.push_back(fmt::format("{}({})", is_name ? "DomainName" : "Ipv4Address", in_quotes(text)));
    }
    return fmt::format("[{}]", fmt::join(items, ", "));
}

void announce_edit(const service::ServiceHandler& table, const TransportSnapshot& transport,
                   const ServiceInfoRecord& service) {
    if (!service.previous_virtual_port) {
        ipc_log.error("Unable to retrieve previous virtual port");
        return;
    }
    const auto addresses =
        table.get_clear_services_by_hidden_service_and_tenant(service.onion_address, transport.tenant_id);
    if (!addresses) {
        ipc_log.error("Error while retrieving clear services on service info event: {}", addresses.error());
        return;
    }
    for (const auto& address : *addresses) ipc::publish_service_edited_event(service, address, transport.tenant_name);
}

}  // namespace

Task<> handle_list_info(ConnectionHandle connection, event::ListInfo event) {
    auto grant = co_await begin_grant(connection, list_info_refusals);
    if (!grant) co_return;
    {
        const auto table = co_await service_handler_write();
        declare_services(*table, *grant, event.services);
        table->remove_stale_services(grant->transport.tenant_id, static_cast<std::uint64_t>(grant->flag));
    }
    co_await mark_synchronised(connection);
    co_await replace_keys(*grant, event.services);
    co_await finish_grant(connection, std::move(*grant), event.services);
}

Task<> handle_new_serv(ConnectionHandle connection, event::NewServ event) {
    auto grant = co_await begin_grant(connection, new_serv_refusals);
    if (!grant) co_return;
    declare_services(*co_await service_handler_write(), *grant, event.services);

    auto keys = record_keys(*grant, event.services);
    // Before the first list, the keys wait for it.
    if (grant->transport.synchronised) {
        if (co_await can_load_keys(*grant)) {
            co_await services::load_private_keys(grant->transport.network, std::move(keys), grant->flag);
        }
    }
    co_await finish_grant(connection, std::move(*grant), event.services);
}

Task<> handle_rem_serv(ConnectionHandle connection, event::RemServ event) {
    if (const auto transport = co_await transport_context_of_connection(connection)) {
        co_await withdraw_hidden_services(*transport, event.onion_addresses);
    } else {
        log.error("Unable to handle rem serv cell as tenant could not be found for connection");
    }

    if (const auto name = co_await tenant_name_of_connection(connection)) {
        ipc::publish_hidden_services_removed_event(event.onion_addresses, *name);
    } else {
        ipc_log.warn("No tenant associated to connection. Did not publish services_event");
    }
}

Task<> handle_new_clear(ConnectionHandle connection, event::NewClear event) {
    auto grant = co_await begin_grant(connection, new_clear_refusals);
    if (!grant) co_return;
    declare_services(*co_await service_handler_write(), *grant, event.services);
    record_keys(*grant, event.services);
    co_await finish_grant(connection, std::move(*grant), event.services);
}

Task<> handle_rem_clear(ConnectionHandle connection, event::RemClear event) {
    const auto transport = co_await snapshot_with_organisation(connection, rem_clear_refusals);
    if (!transport) co_return;
    {
        const auto table = co_await service_handler_write();
        for (const auto& service : event.services) {
            for (const auto& address : service.clear_services) {
                table->remove_service(address.text, service.virtual_port, transport->tenant_id);
            }
        }
    }
    co_await follow_table();
    ipc::publish_services_event(event.services, "removed", transport->tenant_name);
}

Task<> handle_service_info(ConnectionHandle connection, event::ServiceInfo event) {
    log.debug("Received service info event");
    const auto transport = co_await transport_context_of_connection(connection);
    if (!transport) {
        log.error("Unable to retrieve tenant from connection on service info handling");
        co_return;
    }
    {
        const auto table = co_await service_handler_write();
        for (const auto& service : event.services) {
            log.debug("{} {} {}", service.virtual_port, service.onion_address, debug_form(service.clear_services));
            auto description = services::description_of(service);
            description.uri.clear();
            table->edit_service(service.onion_address, description);
        }
    }
    co_await hosts_file::update_hosts_file();

    const auto table = co_await service_handler_read();
    for (const auto& service : event.services) announce_edit(*table, *transport, service);
}

}  // namespace user_agent::event_handler::transport
