#include "user_agent/event_handler/control/key_resynchronisation.hpp"

#include <algorithm>

#include "user_agent/event_handler/control/tenant_view.hpp"
#include "zolvcore/network/connection/connection.hpp"
#include "zolvcore/network/protocol/control_commands/commands_helper.hpp"
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"
#include "zolvcore/network/protocol/control_commands/sync_flag.hpp"

namespace user_agent::event_handler::control {
namespace {

using namespace network::protocol::control_commands;
using Lines = std::vector<std::string>;
using Keys = std::map<KeyName, HeldKey>;

constexpr logging::Target log{"user_agent::event_handler::control::control"};

/// A key with a new flag, and then the withdrawal of those in its scope that do not carry it.
struct Pass {
    Lines lines;
    bool failed = false;

    std::optional<std::int64_t> flag() {
        const auto flag = draw_positive_sync_flag();
        if (!flag) {
            failed = true;
            return std::nullopt;
        }
        return *flag;
    }

    void add(std::string_view word, const KeyName& name, const HeldKey& held, std::int64_t flag) {
        push(format_command(word, {name.onion_address, name.organisation_id, name.username, held.key, flag}));
    }

    void push(Result<std::string> text) {
        if (text) lines.push_back(std::move(*text));
    }
};

using Owner = std::pair<std::string, std::string>;

/// The owners to pass one by one: those that the state knows of, and those of keys that the daemon may hold, but for
/// keys that only an earlier process loaded whose tenant still waits for its list, which will tell.
std::set<Owner> owners_to_pass(const DaemonState& state, const DaemonState& held, const Awaited& awaited) {
    auto owners = state.private_key_owners;
    for (const auto& [name, key] : held.private_keys) {
        Owner owner{name.organisation_id, name.username};
        if (owners.contains(owner) || awaited.is_awaited(owner)) continue;
        owners.insert(std::move(owner));
    }
    return owners;
}

std::set<std::string> services_to_pass(const DaemonState& state, const DaemonState& held, const Awaited& awaited) {
    auto services = state.public_key_services;
    for (const auto& [name, key] : held.public_keys) {
        if (services.contains(name.onion_address) || awaited.services.contains(name.onion_address)) continue;
        services.insert(name.onion_address);
    }
    return services;
}

Lines private_keys_of(const DaemonState& state, const DaemonState& held, const Awaited& awaited, bool network_wide,
                      bool& failed) {
    Pass pass;
    const auto add = [&](const KeyName& name, const HeldKey& held, std::int64_t flag) {
        pass.add("ADD_ZOLVANE_PRIV_KEY", name, held, flag);
    };
    if (network_wide) {
        const auto flag = pass.flag();
        if (!flag) return {};
        for (const auto& [name, held] : state.private_keys) add(name, held, *flag);
        pass.push(format_command("CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG", {*flag}));
    } else {
        for (const auto& [organisation, user] : owners_to_pass(state, held, awaited)) {
            const auto flag = pass.flag();
            if (!flag) break;
            for (const auto& [name, held] : state.private_keys) {
                if (name.organisation_id == organisation && name.username == user) add(name, held, *flag);
            }
            pass.push(format_command("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG", {organisation, user, *flag}));
        }
    }
    failed = pass.failed;
    return std::move(pass.lines);
}

Lines public_keys_of(const DaemonState& state, const DaemonState& held, const Awaited& awaited, bool network_wide,
                     bool& failed) {
    Pass pass;
    const auto add = [&](const KeyName& name, const HeldKey& held, std::int64_t flag) {
        pass.add("ADD_ZOLVANE_PUB_KEY", name, held, flag);
    };
    if (network_wide) {
        const auto flag = pass.flag();
        if (!flag) return {};
        for (const auto& [name, held] : state.public_keys) add(name, held, *flag);
        pass.push(format_command("CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG", {*flag}));
    } else {
        for (const auto& onion : services_to_pass(state, held, awaited)) {
            if (onion.empty()) continue;
            const auto flag = pass.flag();
            if (!flag) break;
            for (const auto& [name, held] : state.public_keys) {
                if (name.onion_address == onion) add(name, held, *flag);
            }
            pass.push(format_command("CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG", {onion, *flag}));
        }
    }
    failed = pass.failed;
    return std::move(pass.lines);
}

Task<Result<>> restate(std::string network, Awaited awaited, bool network_wide, KeyKind kind,
                       Lines (*derive)(const DaemonState&, const DaemonState&, const Awaited&, bool network_wide,
                                       bool& failed)) {
    bool failed = false;
    const auto queued = co_await queue_from_state(network, [&](const DaemonState& state, const DaemonState& held,
                                                               const Unconfirmed& unconfirmed) {
        // Nothing is known of what the daemon holds: a denial until the lists come is better than a leak.
        const bool unknown = kind == KeyKind::private_key ? unconfirmed.any_private_key : unconfirmed.any_public_key;
        return derive(state, held, awaited, network_wide || unknown, failed);
    });
    if (!queued) co_return queued;
    if (failed) co_return fail("Unable to draw a synchronisation flag");
    co_return ok;
}

}  // namespace

bool Awaited::is_awaited(const std::pair<std::string, std::string>& owner) const {
    return std::ranges::any_of(users, [&](const auto& user) {
        return user.second == owner.second && (!user.first || *user.first == owner.first);
    });
}

Lines restate_private_keys(const DaemonState& state, bool network_wide, const DaemonState& held,
                           const Awaited& awaited) {
    bool failed = false;
    auto lines = private_keys_of(state, held, awaited, network_wide, failed);
    return failed ? Lines{} : lines;
}

Lines restate_public_keys(const DaemonState& state, bool network_wide, const DaemonState& held,
                          const Awaited& awaited) {
    bool failed = false;
    auto lines = public_keys_of(state, held, awaited, network_wide, failed);
    return failed ? Lines{} : lines;
}

Task<Result<>> resync_user_private_keys(std::string network) {
    const auto users = co_await view_tenants(network, config::TenantType::user);
    const bool all_synchronised =
        std::ranges::all_of(users, [](const TenantView& user) { return !user.connection || user.synchronised; });
    Awaited awaited;
    for (const auto& user : users) {
        if (user.connection && !user.synchronised && user.username) {
            awaited.users.emplace_back(user.organisation_id, *user.username);
        }
    }
    co_return co_await restate(network, std::move(awaited), all_synchronised, KeyKind::private_key, private_keys_of);
}

Task<Result<>> resync_service_public_keys(std::string network, std::set<std::string> superseded) {
    const auto tenants = co_await view_tenants(network, config::TenantType::service);
    // A pass of the whole network would take their keys.
    const bool network_wide = superseded.empty() && std::ranges::all_of(tenants, &TenantView::synchronised);
    Awaited awaited{.services = std::move(superseded)};
    for (const auto& tenant : tenants) {
        if (tenant.service && !tenant.service->onion_address.empty() && tenant.synchronised &&
            !tenant.organisation_id) {
            log.error("OrgId not set for service tenant {} - skipping public key resync", tenant.name);
        }
        if (tenant.connection && !tenant.synchronised && tenant.service) {
            awaited.services.insert(tenant.service->onion_address);
            // A new process has taken in no service yet: the one that the last one published, and that is spared until
            // the new one exists, keeps the keys that the last process loaded until its list says otherwise.
            if (!tenant.onion.recorded.empty()) awaited.services.insert(tenant.onion.recorded);
        }
    }
    co_return co_await restate(network, std::move(awaited), network_wide, KeyKind::public_key, public_keys_of);
}

}  // namespace user_agent::event_handler::control
