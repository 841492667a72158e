#include "zolvcore/network/protocol/transport/compliance/smart_switch.hpp"

#include <array>

#include "base/async/race.hpp"
#include "base/json.hpp"
#include "base/net/address.hpp"
#include "zolvcore/network/protocol/tcp_reachability/tcp_reachability.hpp"
#include "zolvcore/network/protocol/transport/bus_events.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"
#include "zolvcore/system/subscriptions/subscriptions.hpp"

namespace zolvcore::network::protocol::transport::compliance {
namespace {

using config::SmartSwitchCheckType;
using config::SmartSwitchTenantData;
using namespace system::subscriptions;

constexpr logging::Target log{
    "zolvcore::network::protocol::transport::cell::auth_compliance_check::compliances::smart_switch::smart_switch"};

/// The most that a tenant's file may hold.
constexpr std::uint8_t max_timeout = 119;

bool smart_switch_running = false;
SmartSwitchOutcomeHandler outcome_handler;

/// A check may also be written as the list of its five values.
Result<Json> as_object(const Json& element) {
    constexpr std::array keys{"check_type", "domain_name", "ipv4", "port", "timeout"};

    if (element.is_object()) return element;
    if (!element.is_array() || element.size() != keys.size()) return fail("expected struct SmartSwitchTenantData");
    Json object;
    for (std::size_t i = 0; i < keys.size(); ++i) object[keys[i]] = element[i];
    return object;
}

/// A word, or an object with that word as its only key.
Result<SmartSwitchCheckType> read_check_type(const Json* value) {
    const bool is_key = value && value->is_object() && value->size() == 1 && value->front().is_null();
    if (!is_key && !(value && value->is_string())) return fail("missing or invalid field `check_type`");

    const auto word = is_key ? value->begin().key() : value->get<std::string>();
    if (const auto type = config::parse_smart_switch_check_type(word)) return *type;
    return fail("unknown variant `{}`, expected `tcp_service` or `domain_name`", word);
}

bool is_given(const Json& object, std::string_view key) {
    const Json* member = find_member(object, key);
    return member && !member->is_null();
}

Result<> check_complete(const SmartSwitchTenantData& check) {
    if (check.check_type == SmartSwitchCheckType::domain_name) {
        if (!check.domain_name) return fail("Missing 'domain_name' field for DomainName check_type");
    } else if (!check.ipv4 || !check.port) {
        return fail("Missing 'ipv4' or 'port' field for TcpService check_type");
    }
    return ok;
}

std::string describe(const SmartSwitchTenantData& check) {
    return fmt::format("SmartSwitchTenantData {{ check_type: {}, domain_name: {}, ipv4: {}, port: {}, timeout: {} }}",
                       check.check_type == SmartSwitchCheckType::tcp_service ? "TcpService" : "DomainName",
                       check.domain_name.value_or("None"), check.ipv4.value_or("None"),
                       check.port ? std::to_string(*check.port) : "None", check.timeout);
}

std::vector<SmartSwitchTenantData> parse_checks(const Json& elements) {
    std::vector<SmartSwitchTenantData> checks;
    for (const Json& element : elements) {
        if (auto check = parse_smart_switch_check(element)) {
            log.debug("Successfully parsed smart switch additional data: {}", describe(*check));
            checks.push_back(std::move(*check));
        } else {
            log.error("Failed to parse smart switch additional data: {}", check.error());
        }
    }
    return checks;
}

/// Whether the tenant's checks have changed.
bool store_checks(TenantConfig& tenant, std::vector<SmartSwitchTenantData> checks) {
    auto* user = tenant.user();
    if (!user) {
        log.error("Unable to set smart switch data in tenant data.");
        return false;
    }
    if (user->smart_switch == checks) {
        log.debug("SmartSwitch additional data unchanged, skipping update.");
        return false;
    }
    user->smart_switch = std::move(checks);
    return true;
}

Task<bool> accepts_connections(std::string ip, std::uint16_t port, Duration limit) {
    log.debug("Testing connection to TCP service at IP {} and port {}", ip, port);
    const bool is_reachable = co_await tcp_reachability::probe_tcp_reachability(ip, port, limit);
    if (is_reachable) {
        log.debug("TcpReachabilitySucceeded event for TCP service at IP {} and port {}", ip, port);
    } else {
        log.debug("TcpReachability failed for TCP service at IP {} and port {}", ip, port);
    }
    co_return is_reachable;
}

Task<bool> resolves(std::string name, Duration limit) {
    log.debug("Testing if domain name {} is resolvable", name);
    const auto addresses = co_await with_timeout(limit, resolve(name, 80));
    const bool is_resolved = addresses && addresses->has_value();
    if (is_resolved) {
        log.debug("Successfully resolved domain name {}", name);
    } else {
        log.debug("Failed to resolve domain name {}", name);
    }
    co_return is_resolved;
}

Task<bool> run_check(const SmartSwitchTenantData& check) {
    const std::chrono::seconds limit{check.timeout};
    if (check.check_type == SmartSwitchCheckType::domain_name) return resolves(*check.domain_name, limit);
    return accepts_connections(*check.ipv4, *check.port, limit);
}

}  // namespace

Result<SmartSwitchTenantData> parse_smart_switch_check(const Json& element) {
    const auto object = as_object(element);
    if (!object) return fail(object.error());
    const auto type = read_check_type(find_member(*object, "check_type"));
    if (!type) return fail(type.error());
    const auto timeout = integer_member<std::uint8_t>(*object, "timeout");
    if (!timeout) return fail("missing or invalid field `timeout`");

    SmartSwitchTenantData check{
        .check_type = *type,
        .domain_name = text_member(*object, "domain_name"),
        .ipv4 = text_member(*object, "ipv4"),
        .port = integer_member<std::uint16_t>(*object, "port"),
        .timeout = std::min(*timeout, max_timeout),
    };
    if (!check.domain_name && is_given(*object, "domain_name")) return fail("invalid field `domain_name`");
    if (!check.ipv4 && is_given(*object, "ipv4")) return fail("invalid field `ipv4`");
    if (!check.port && is_given(*object, "port")) return fail("invalid field `port`");

    if (const auto complete = check_complete(check); !complete) return fail(complete.error());
    if (*type == SmartSwitchCheckType::tcp_service && !is_ip_address(*check.ipv4)) return fail("invalid field `ipv4`");
    return check;
}

Task<> update_smart_switch_data(const Json& checks, TenantHandle tenant) {
    if (checks.empty()) {
        log.error("Smart switch additional data list is empty, which should never happen.");
        co_return;
    }
    auto parsed = parse_checks(checks);
    if (parsed.empty()) {
        // The manager's list replaces the tenant's, whatever it holds: the old checks are no longer wanted.
        log.error("Failed to parse any valid smart switch additional data.");
        co_return co_await withdraw_smart_switch_data(tenant);
    }
    const bool has_changed = store_checks(*co_await write_tenant_data(tenant), std::move(parsed));
    if (!has_changed) co_return;

    log.debug("Publishing SmartSwitchTenantDataChanged event");
    co_await pub_sub::publish(SmartSwitchTenantDataChanged{tenant, true});
}

Task<> withdraw_smart_switch_data(TenantHandle tenant) {
    {
        const auto access = co_await write_tenant_data(tenant);
        auto* user = access->user();
        if (!user || !user->smart_switch) co_return;
        user->smart_switch.reset();
        unsubscribe_smart_switch(*access);
    }
    co_await pub_sub::publish(SmartSwitchTenantDataChanged{tenant, false});
}

void subscribe_smart_switch(TenantConfig& tenant) {
    tenant.smart_switch_subscriptions.insert(network_change);
    smart_switch_events().subscribe_system_event(network_change, {tenant.name, ignore_system_event});
}

void unsubscribe_smart_switch(TenantConfig& tenant) {
    if (tenant.smart_switch_subscriptions.erase(network_change) == 0) return;
    if (!smart_switch_events().unsubscribe_system_event(network_change, tenant.name)) {
        log.error("Unable to unsubscribe from network change event");
    }
}

void set_smart_switch_outcome_handler(SmartSwitchOutcomeHandler handler) {
    outcome_handler = std::move(handler);
}

Task<> run_smart_switch_checks(TenantHandle tenant) {
    const auto checks = config::get_smart_switch_data(*co_await read_tenant_data(tenant));
    if (smart_switch_running) {
        log.debug("Smart switch checking already running, skipping checks");
        co_return;
    }
    if (!checks) {
        log.debug("No smart switch data found for tenant, skipping checks");
        co_return;
    }

    smart_switch_running = true;
    bool holds_flag = true;
    const auto release_flag = [&] {
        if (std::exchange(holds_flag, false)) smart_switch_running = false;
    };
    for (const SmartSwitchTenantData& check : *checks) {
        if (const auto complete = check_complete(check); !complete) {
            log.error("{}", complete.error());
            continue;
        }
        const bool is_reachable = co_await run_check(check);
        release_flag();
        if (outcome_handler) co_await outcome_handler(tenant, is_reachable);
    }
    release_flag();
}

}  // namespace zolvcore::network::protocol::transport::compliance
