// The table's records and indexes. The operations on services as a whole are in service.cpp.
#include "zolvcore/service/service_handler.hpp"

namespace zolvcore::service {
namespace {

constexpr logging::Target log{"zolvcore::service::service_handler"};

constexpr Ipv4 first_fake_address = Ipv4::of(44, 10, 0, 3);
constexpr Ipv4 last_fake_address = Ipv4::of(44, 10, 255, 255);

}  // namespace

ServiceHandler::ServiceHandler() {
    for (Ipv4 address = first_fake_address; address <= last_fake_address; ++address.value) {
        fake_ipv4_pool_.push_back(address);
    }
}

std::optional<Ipv4> ServiceHandler::declare_domain_name(const std::string& name) {
    if (const auto known = domain_name_table_.find(name); known != domain_name_table_.end()) {
        return known->second.fake_address;
    }
    const auto address = take_fake_address();
    if (!address) return std::nullopt;
    log.debug("declare_domain_name: Got new fake ip address {}", *address);
    domain_name_table_.emplace(name, DomainNameEntry{*address});
    return address;
}

std::optional<Ipv4> ServiceHandler::take_fake_address() {
    for (std::size_t untried = fake_ipv4_pool_.size(); untried > 0; --untried) {
        const Ipv4 address = fake_ipv4_pool_.front();
        fake_ipv4_pool_.pop_front();
        // A manager may have declared this very address.
        if (!is_in_use(address)) return address;
        fake_ipv4_pool_.push_back(address);
    }
    return std::nullopt;
}

bool ServiceHandler::is_in_use(Ipv4 address) const {
    const auto first_port = ipv4_table_.lower_bound({address, 0});
    return first_port != ipv4_table_.end() && first_port->first.address == address;
}

void ServiceHandler::declare_or_retrieve_hidden_service(const Declaration& declaration) {
    const auto [entry, created] = hidden_service_table_.try_emplace(declaration.onion_address);
    HiddenService& service = entry->second;
    if (created) {
        log.debug("declare_or_retrieve_hidden_service: Hidden service created");
        service.destination =
            std::make_shared<Destination>(Destination{declaration.onion_address, declaration.network});
        service.description = declaration.description;
        return;
    }
    log.debug("declare_or_retrieve_hidden_service: Hidden service found");
    service.description.service_type = declaration.description.service_type;
    service.description.start_time = declaration.description.start_time;
    service.description.end_time = declaration.description.end_time;
    service.description.virtual_port = declaration.description.virtual_port;
}

void ServiceHandler::add_link(Link link) {
    const LinkId id = next_link_++;
    HiddenService& service = hidden_service_table_.at(link.onion_address);
    service.links.insert(id);
    if (link.is_domain_name) ++domain_name_table_.at(link.address).link_count;
    ipv4_table_[link.endpoint].insert(id);
    directory_->bind(link.endpoint, service.destination);

    auto& tenant_links = tenant_entries_.at(link.tenant).links;
    const ClearServiceKey key{link.address, link.endpoint.port};
    links_.emplace(id, std::move(link));
    // The predecessor goes last, so that what the two have in common is never unused.
    if (const auto predecessor = tenant_links.find(key); predecessor != tenant_links.end()) {
        remove_link(predecessor->second);
    }
    tenant_links.emplace(key, id);
}

void ServiceHandler::remove_link(LinkId id) {
    const Link link = std::move(links_.extract(id).mapped());
    tenant_entries_.at(link.tenant).links.erase({link.address, link.endpoint.port});

    auto& rivals = ipv4_table_.at(link.endpoint);
    rivals.erase(id);
    if (rivals.empty()) {
        ipv4_table_.erase(link.endpoint);
        directory_->unbind(link.endpoint);
    } else {
        const Link& current = links_.at(*rivals.rbegin());
        directory_->bind(link.endpoint, hidden_service_table_.at(current.onion_address).destination);
    }

    if (link.is_domain_name && --domain_name_table_.at(link.address).link_count == 0) {
        log.debug("remove_domain_name: Removed domain name entry from domain name hashtable");
        domain_name_table_.erase(link.address);
        fake_ipv4_pool_.push_back(link.endpoint.address);
    }

    auto& service_links = hidden_service_table_.at(link.onion_address).links;
    service_links.erase(id);
    if (service_links.empty()) {
        log.debug("{}: Hidden service has no more references, removing it from services hashtable.",
                  link.is_domain_name ? "remove_domain_name" : "remove_ipv4");
        hidden_service_table_.erase(link.onion_address);
    }
}

void ServiceHandler::remove_tenant_hidden_service(const std::string& onion_address, TenantId tenant) {
    for (const LinkId id : links_of_service(onion_address)) {
        if (links_.at(id).tenant == tenant) remove_link(id);
    }
}

void ServiceHandler::remove_stale_services(TenantId tenant, std::uint64_t sync_flag) {
    for (const LinkId id : links_of_tenant(tenant)) {
        if (links_.at(id).sync_flag != sync_flag) remove_link(id);
    }
}

Result<> ServiceHandler::remove_tenant(TenantId tenant) {
    if (!tenant_entries_.contains(tenant)) return fail("Tenant not found");
    for (const LinkId id : links_of_tenant(tenant)) remove_link(id);
    return ok;
}

std::set<ServiceHandler::LinkId> ServiceHandler::links_of_service(const std::string& onion_address) const {
    const auto service = hidden_service_table_.find(onion_address);
    if (service == hidden_service_table_.end()) return {};
    return service->second.links;
}

std::vector<ServiceHandler::LinkId> ServiceHandler::links_of_tenant(TenantId tenant) const {
    std::vector<LinkId> ids;
    if (const auto entry = tenant_entries_.find(tenant); entry != tenant_entries_.end()) {
        for (const auto& [key, id] : entry->second.links) ids.push_back(id);
    }
    return ids;
}

std::optional<std::uint16_t> ServiceHandler::get_virtual_port(const std::string& onion_address) const {
    const auto service = hidden_service_table_.find(onion_address);
    if (service == hidden_service_table_.end()) return std::nullopt;
    return service->second.description.virtual_port;
}

std::optional<std::string> ServiceHandler::lookup_hidden_service_name(const std::string& onion_address) const {
    const auto service = hidden_service_table_.find(onion_address);
    if (service == hidden_service_table_.end()) return std::nullopt;
    const auto& ids = service->second.links;
    const auto named = std::ranges::find_if(ids, [this](LinkId id) { return links_.at(id).is_domain_name; });
    return links_.at(named != ids.end() ? *named : *ids.begin()).address;
}

std::map<std::string, Ipv4> ServiceHandler::domain_names() const {
    std::map<std::string, Ipv4> names;
    for (const auto& [name, entry] : domain_name_table_) names.emplace_hint(names.end(), name, entry.fake_address);
    return names;
}

std::set<Ipv4> ServiceHandler::route_addresses() const {
    std::set<Ipv4> addresses;
    for (const auto& [id, link] : links_) {
        if (!link.is_domain_name) addresses.insert(link.endpoint.address);
    }
    return addresses;
}

}  // namespace zolvcore::service
