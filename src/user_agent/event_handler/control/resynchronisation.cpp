#include "user_agent/event_handler/control/resynchronisation.hpp"

#include "base/async/condition.hpp"
#include "base/async/runtime.hpp"
#include "user_agent/event_handler/control/add_onion.hpp"
#include "user_agent/event_handler/control/key_resynchronisation.hpp"
#include "user_agent/event_handler/control/tenant_view.hpp"
#include "user_agent/proxy/proxy.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"
#include "zolvcore/settings/settings.hpp"

namespace user_agent::event_handler::control {
namespace {

using namespace network::protocol::control_commands;
using namespace network::protocol::transport;
using config::TenantType;

constexpr logging::Target log{"user_agent::event_handler::control::control"};

/// A tenant that no publication of this run has reached has no machine, and serves nothing.
Task<bool> is_serving(const std::string& network, const TenantView& tenant) {
    const auto turn = co_await take_kept_onion_turn(network, tenant.name);
    co_return turn.has_value() && serves_now(tenant.onion, turn->ledger());
}

/// A publication anew that is still to be answered reaches the daemon after this login, and stands for its own.
Task<bool> is_publishing(const std::string& network, const TenantView& tenant) {
    const auto turn = co_await take_kept_onion_turn(network, tenant.name);
    co_return turn.has_value() && turn->machine().is_publishing();
}

/// Yields the services that the new ones supersede, with ".onion".
Task<std::set<std::string>> redeclare_hidden_services(std::string network, Resynchronisation kind) {
    std::set<std::string> superseded;
    const auto tenants = co_await view_tenants(network, TenantType::service);
    for (const auto& tenant : tenants) {
        if (!published_at_login(tenant.onion)) continue;
        if (kind == Resynchronisation::restatement && co_await is_serving(network, tenant)) continue;
        // Superseded by this login's publication, or by the one still to be answered that stands for it.
        if (!tenant.onion.taken_in.empty()) superseded.insert(onion_address_of(tenant.onion.taken_in));
        if (!co_await is_publishing(network, tenant)) {
            co_await declare_tenant_hidden_service(tenant.service->name, tenant.connection);
        }
        if (const auto sent = co_await send_list_users_request(tenant.connection); !sent) {
            log.error(
                "Failed to send list users request when re-declaring hidden service after reconnection success "
                "with ZolvNet: {}",
                sent.error().text);
        }
    }
    co_return superseded;
}

Task<> resync_keys(std::string network, std::set<std::string> superseded) {
    if (const auto loaded = co_await resync_user_private_keys(network); !loaded) {
        log.error("Unable to resynchronise the private keys of network {}: {}", network, loaded.error());
    }
    if (const auto loaded = co_await resync_service_public_keys(network, std::move(superseded)); !loaded) {
        log.error("Unable to resynchronise the public keys of network {}: {}", network, loaded.error());
    }
}

Task<> remove_unconnected_service_keys(std::string network) {
    const auto tenants = co_await view_tenants(network, TenantType::service);
    for (const auto& tenant : tenants) {
        if (const auto address = keys_withdrawn_at_login(tenant.onion); !address.empty())
            co_await queue_del_pub_key_onion(network, address);
    }
}

Task<> resync_user_service_lists(std::string network) {
    const auto users = co_await view_tenants(network, TenantType::user);
    for (const auto& user : users) {
        if (user.connected && user.organisation_id) co_await send_list_info_request(user.connection);
    }
}

Task<> apply_authentication_audit(std::string network) {
    if (settings::get_setting_value<bool>("Authentication_audit").value_or(false)) {
        co_await queue_enable_authentication(network);
    } else {
        co_await queue_disable_authentication(network);
    }
}

Task<std::vector<std::string>> logged_in_networks() {
    std::vector<std::string> identifiers;
    const auto networks = co_await read_networks();
    for (const auto& [identifier, entry] : *networks) {
        if (!entry.control_commands) continue;
        if (is_logged_in(*co_await read_connection(entry.control_commands))) identifiers.push_back(identifier);
    }
    co_return identifiers;
}

struct Release {
    base::Condition condition;
    bool released = false;
};

Release& release() {
    static auto* const once = new Release;
    return *once;
}

Task<> control_commands_ready_subscriber(std::vector<std::string> already_ready,
                                         Receiver<ControlCommandsReadyEvent> events) {
    co_await release().condition.wait_until([] { return release().released; });
    for (const auto& network : already_ready) co_await resync_after_control_connection(network);
    while (const auto event = co_await events.receive()) {
        const auto kind = event->restatement ? Resynchronisation::restatement : Resynchronisation::login;
        co_await resync_after_control_connection(event->network, kind);
    }
}

}  // namespace

Task<> start_resynchronisation() {
    // Subscribed before looking, so that no login falls between the two.
    auto events = pub_sub::subscribe<ControlCommandsReadyEvent>();
    auto already_ready = co_await logged_in_networks();
    spawn(control_commands_ready_subscriber(std::move(already_ready), std::move(events)));
}

void release_resynchronisation() {
    release().released = true;
    release().condition.notify_all();
}

Task<> resync_after_control_connection(std::string network, Resynchronisation kind) {
    co_await proxy::apply_proxy_setting(network);
    co_await adopt_left_over_onion_services(network);
    auto superseded = co_await redeclare_hidden_services(network, kind);
    co_await delete_refused_onion_services(network);
    co_await resync_keys(network, std::move(superseded));
    co_await remove_unconnected_service_keys(network);
    co_await resync_user_service_lists(network);
    co_await queue_enable_gateway(network);
    co_await apply_authentication_audit(network);
}

}  // namespace user_agent::event_handler::control
