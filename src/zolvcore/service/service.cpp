// What managers and clients ask of the service table: adding, editing, removing and listing services.
#include "zolvcore/service/service_handler.hpp"

namespace zolvcore::service {
namespace {

constexpr logging::Target log{"zolvcore::service::service"};
constexpr logging::Target table_log{"zolvcore::service::service_handler"};

}  // namespace

Result<> ServiceHandler::add_service(const Declaration& declaration) {
    const auto& [onion_address, network, about, address, tenant, tenant_name, sync_flag] = declaration;
    log.debug("Adding service: {} {} {} {} {} {} {} {} {} {} {}", onion_address, network, about.service_type,
              about.title, about.description, address, about.virtual_port, tenant, tenant_name, about.start_time,
              about.end_time);

    const auto real_address = Ipv4::parse(address);
    const auto ip = real_address ? real_address : declare_domain_name(address);
    if (!ip) return fail("Unable to generate fake ipv4 addr. Pool exhausted?");

    declare_or_retrieve_hidden_service(declaration);
    tenant_entries_[tenant].name = tenant_name;
    add_link({.tenant = tenant,
              .address = address,
              .is_domain_name = !real_address,
              .endpoint = {*ip, about.virtual_port},
              .onion_address = onion_address,
              .sync_flag = sync_flag});
    if (!real_address) log.debug("Domain name declared.");
    log.debug("Service added.");
    return ok;
}

void ServiceHandler::edit_service(const std::string& onion_address, const ServiceDescription& description) {
    log.debug("edit_service: Editing service: {} {} {} {} {} {} {} {}", onion_address, description.service_type,
              description.title, description.description, description.virtual_port, description.uri,
              description.start_time, description.end_time);
    const auto old_port = get_virtual_port(onion_address);
    if (!old_port) {
        log.error("edit_service: Could not edit hidden service.");
        return;
    }
    hidden_service_table_.at(onion_address).description = description;
    if (description.virtual_port == *old_port) return;

    // Chosen first, because a link that moves may replace another of this service.
    std::vector<LinkId> moving;
    for (const LinkId id : links_of_service(onion_address)) {
        const Link& link = links_.at(id);
        if (link.endpoint.port == *old_port) {
            moving.push_back(id);
        } else {
            log.warn("edit_service: {} is on port {}, not {}. Skipped.", link.address, link.endpoint.port, *old_port);
        }
    }
    for (const LinkId id : moving) {
        Link moved = links_.at(id);
        moved.endpoint.port = description.virtual_port;
        add_link(std::move(moved));
        remove_link(id);
    }
}

void ServiceHandler::remove_service(const std::string& address, std::uint16_t port, TenantId tenant) {
    const auto ip = Ipv4::parse(address);
    const char* const kind = ip ? "ipv4" : "domain name";
    log.debug("Removing service: {} {} {}", address, port, tenant);
    log.debug("Removing {}: {}", kind, address);

    // An address unknown to every tenant is no failed removal; a name unknown to all of them is.
    if (ip && !is_in_use(*ip)) {
        table_log.error("remove_ipv4: Could not find ipv4 entry for: {}", address);
        return;
    }
    if (!ip && !domain_name_table_.contains(address)) {
        table_log.error("remove_domain_name: Could not find domain name entry for: {}", address);
        log.error("Could not remove {}: {}", kind, address);
        return;
    }
    const ClearServiceKey key{address, port};
    const auto entry = tenant_entries_.find(tenant);
    if (entry == tenant_entries_.end() || !entry->second.links.contains(key)) {
        log.error("Could not remove {}: {}", kind, address);
        return;
    }
    remove_link(entry->second.links.at(key));
}

Result<std::vector<std::string>> ServiceHandler::get_clear_services_by_hidden_service_and_tenant(
    const std::string& onion_address, TenantId tenant) const {
    if (!tenant_entries_.contains(tenant)) return fail("Tenant not found");
    std::set<std::string> names;
    std::set<std::string> addresses;
    for (const LinkId id : links_of_service(onion_address)) {
        const Link& link = links_.at(id);
        if (link.tenant == tenant) (link.is_domain_name ? names : addresses).insert(link.address);
    }
    std::vector<std::string> clear_services{names.begin(), names.end()};
    clear_services.insert(clear_services.end(), addresses.begin(), addresses.end());
    return clear_services;
}

std::vector<ServiceDetails> ServiceHandler::get_services() const {
    log.debug("get_services: Iterating over services");
    std::vector<ServiceDetails> listing;
    for (const auto& [onion_address, service] : hidden_service_table_) {
        // A service's addresses are listed before its names.
        std::map<std::tuple<bool, std::string, std::uint16_t>, std::vector<std::string>> users;
        for (const LinkId id : service.links) {
            const Link& link = links_.at(id);
            users[{link.is_domain_name, link.address, link.endpoint.port}].push_back(
                tenant_entries_.at(link.tenant).name);
        }
        for (auto& [clear_service, tenant_names] : users) {
            const auto& [is_domain_name, address, port] = clear_service;
            listing.push_back({address, onion_address, service.description, std::move(tenant_names)});
            listing.back().description.virtual_port = port;
        }
    }
    log.debug("get_services: Returning linked list");
    return listing;
}

}  // namespace zolvcore::service
