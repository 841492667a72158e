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

Lines private_keys_of(const DaemonState& state, bool network_wide, bool& failed) {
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
        for (const auto& [organisation, user] : state.private_key_owners) {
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

Lines public_keys_of(const DaemonState& state, bool network_wide, bool& failed) {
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
        for (const auto& onion : state.public_key_services) {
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

Task<Result<>> restate(std::string network, bool network_wide,
                       Lines (*derive)(const DaemonState&, bool network_wide, bool& failed)) {
    bool failed = false;
    const auto queued = co_await queue_from_state(
        network, [&](const DaemonState& state) { return derive(state, network_wide, failed); });
    if (!queued) co_return queued;
    if (failed) co_return fail("Unable to draw a synchronisation flag");
    co_return ok;
}

}  // namespace

Lines restate_private_keys(const DaemonState& state, bool network_wide) {
    bool failed = false;
    auto lines = private_keys_of(state, network_wide, failed);
    return failed ? Lines{} : lines;
}

Lines restate_public_keys(const DaemonState& state, bool network_wide) {
    bool failed = false;
    auto lines = public_keys_of(state, network_wide, failed);
    return failed ? Lines{} : lines;
}

Task<Result<>> resync_user_private_keys(std::string network) {
    const auto users = co_await view_tenants(network, config::TenantType::user);
    const bool all_synchronised =
        std::ranges::all_of(users, [](const TenantView& user) { return !user.connection || user.synchronised; });
    co_return co_await restate(network, all_synchronised, private_keys_of);
}

Task<Result<>> resync_service_public_keys(std::string network) {
    const auto tenants = co_await view_tenants(network, config::TenantType::service);
    for (const auto& tenant : tenants) {
        if (tenant.service && !tenant.service->onion_address.empty() && tenant.synchronised &&
            !tenant.organisation_id) {
            log.error("OrgId not set for service tenant {} - skipping public key resync", tenant.name);
        }
    }
    co_return co_await restate(network, std::ranges::all_of(tenants, &TenantView::synchronised), public_keys_of);
}

}  // namespace user_agent::event_handler::control
