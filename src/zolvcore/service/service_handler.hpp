// The service table: which tenant reaches which hidden service under which name or address, and on which port.
// Plain functions, used through `service_handler_read` and `service_handler_write`.
//
// The table is a set of links, each one tenant's use of one clear address and port. A hidden service, an address and
// a name's fake address exist exactly as long as a link uses them. Of several links on one address and port, the one
// declared last carries the connections. Each change costs a few look-ups, however large the table is.
//
// The relay follows a change at once. Routes and /etc/hosts follow when the caller has let go of the table and asks.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zolvcore/service/directory.hpp"

namespace zolvcore::service {

using TenantId = std::uint32_t;

struct ServiceDescription {
    /// The protocol, such as "HTTPS", as the manager names it.
    std::string service_type;
    std::string title;
    std::string description;
    std::string uri = "/";
    std::string start_time;
    std::string end_time;
    /// The port on which local programs reach the service.
    std::uint16_t virtual_port = 0;
};

/// One clear service that a manager grants to a tenant.
struct Declaration {
    std::string onion_address;
    std::string network;
    ServiceDescription description;
    /// A dotted IPv4 address; any other text is a domain name.
    std::string address;
    TenantId tenant_id = 0;
    std::string tenant_name;
    /// Marks the list that brought it, for `remove_stale_services`.
    std::uint64_t sync_flag = 0;
};

/// One clear address and port of a hidden service, as clients are shown it.
struct ServiceDetails {
    std::string address;
    std::string onion_address;
    ServiceDescription description;
    std::vector<std::string> tenant_names;
};

class ServiceHandler {
public:
    ServiceHandler();

    /// Replaces the tenant's link on the same address and port, if it has one. A name keeps its fake address. Fails,
    /// changing nothing, only when a new name finds no fake address left.
    Result<> add_service(const Declaration& declaration);

    /// Gives a hidden service a new description, and moves the links on its port to the new one.
    void edit_service(const std::string& onion_address, const ServiceDescription& description);

    // Each of these removes links of one tenant and leaves the other tenants' alone.
    /// A link that does not exist is logged.
    void remove_service(const std::string& address, std::uint16_t port, TenantId tenant);
    void remove_tenant_hidden_service(const std::string& onion_address, TenantId tenant);
    /// Those that were last declared with another flag: after a full list, whatever it did not name.
    void remove_stale_services(TenantId tenant, std::uint64_t sync_flag);
    /// All of them. Fails for a tenant that has never declared anything.
    Result<> remove_tenant(TenantId tenant);

    /// The tenant's names for the service, then its addresses, each once.
    Result<std::vector<std::string>> get_clear_services_by_hidden_service_and_tenant(const std::string& onion_address,
                                                                                     TenantId tenant) const;
    std::vector<ServiceDetails> get_services() const;
    std::optional<std::uint16_t> get_virtual_port(const std::string& onion_address) const;
    /// One of the service's domain names, or failing that one of its addresses.
    std::optional<std::string> lookup_hidden_service_name(const std::string& onion_address) const;

    /// Every domain name with its fake address.
    std::map<std::string, Ipv4> domain_names() const;
    /// The addresses that were declared as such, each of which needs a host route.
    std::set<Ipv4> route_addresses() const;

    std::shared_ptr<const Directory> directory() const { return directory_; }

private:
    /// Counts up, so the greater of two links is the one declared later.
    using LinkId = std::uint64_t;
    using ClearServiceKey = std::pair<std::string, std::uint16_t>;

    struct Link {
        TenantId tenant;
        std::string address;
        bool is_domain_name;
        /// The address itself, or the name's fake one.
        Endpoint endpoint;
        std::string onion_address;
        std::uint64_t sync_flag;
    };

    struct HiddenService {
        std::shared_ptr<const Destination> destination;
        ServiceDescription description;
        std::set<LinkId> links;
    };

    struct DomainNameEntry {
        Ipv4 fake_address;
        std::size_t link_count = 0;
    };

    struct TenantEntry {
        std::string name;
        std::map<ClearServiceKey, LinkId> links;
    };

    std::optional<Ipv4> declare_domain_name(const std::string& name);
    std::optional<Ipv4> take_fake_address();
    bool is_in_use(Ipv4 address) const;
    void declare_or_retrieve_hidden_service(const Declaration& declaration);

    // The only two that change links, and with them every index.
    void add_link(Link link);
    void remove_link(LinkId id);

    /// Copies, so that the caller may change the table while it walks them.
    std::set<LinkId> links_of_service(const std::string& onion_address) const;
    std::vector<LinkId> links_of_tenant(TenantId tenant) const;

    std::map<LinkId, Link> links_;
    LinkId next_link_ = 0;

    std::map<std::string, HiddenService> hidden_service_table_;
    std::map<TenantId, TenantEntry> tenant_entries_;
    std::map<Endpoint, std::set<LinkId>> ipv4_table_;
    std::map<std::string, DomainNameEntry> domain_name_table_;

    /// Freed addresses go to the back, so that a program that remembers one does not soon meet another service there.
    std::deque<Ipv4> fake_ipv4_pool_;
    std::shared_ptr<Directory> directory_ = std::make_shared<Directory>();
};

}  // namespace zolvcore::service
