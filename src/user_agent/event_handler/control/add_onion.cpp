#include "user_agent/event_handler/control/add_onion.hpp"

#include <algorithm>
#include <set>

#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "user_agent/config/saving.hpp"
#include "user_agent/event_handler/control/tenant_view.hpp"
#include "user_agent/event_handler/transport/snapshot.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/network/protocol/control_commands/held_onion_services.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/networks_handler/log.hpp"
#include "zolvcore/websocket_logger/websocket_logger.hpp"

namespace user_agent::event_handler::control {
namespace {

using namespace network::protocol::transport;
using namespace network::protocol::control_commands;

constexpr logging::Target log{"user_agent::event_handler::control::control"};

void record_onion_service(TenantConfig& tenant, const RecordService& made) {
    log.debug("Updating onion address for tenant {} to {}", tenant.name, made.address);
    set_service_onion_address(tenant, made.address);

    log.debug("Updating ED25519 key for tenant {}", tenant.name);
    set_service_ed25519_key(tenant, made.key);
    if (!config::set_document_ed25519_key(tenant.document, made.key)) {
        log.error("Failed to update config file with new ED25519 key for tenant {}", tenant.name);
    }
    config::set_document_onion_address(tenant.document, made.address);
}

/// The daemon keeps a service until it is told otherwise, also after this process ends, so the file must name it.
Task<> save_onion_service(TenantHandle tenant, std::string name) {
    if (const auto saved = co_await config::save_config_locked(std::move(tenant)); !saved) {
        log.error("Failed to save the onion address of tenant {}: {}", name, saved.error());
    }
}

Task<bool> is_live(ConnectionHandle connection) {
    co_return has_live_task(*co_await read_connection(connection));
}

void forward_access_records(const std::string& onion_address, ConnectionHandle connection) {
    websocket_logger::register_access_log_sender(
        onion_address,
        [send = access_log_sender(std::move(connection))](std::string record) { return send(to_bytes(record)); });
}

/// `queued`: the DEL_ONION that asks for a deletion not yet answered is in the queue.
Task<> forget_withdrawn_address(std::string name, ForgetAddress forgotten, bool queued) {
    const std::string& onion_address = forgotten.address;
    const TenantHandle tenant = co_await config::find_service_tenant(name);
    if (!tenant || !config::forget_onion_address(*co_await write_tenant_data(tenant), onion_address)) co_return;
    if (forgotten.deleted) {
        log.debug("The onion service {} of tenant {} is deleted.", onion_address, name);
    } else if (queued) {
        log.debug("The onion service {} of tenant {} is to be deleted: its DEL_ONION is queued.", onion_address, name);
    } else {
        log.warn("The onion service {} of tenant {} is forgotten, but its DEL_ONION could not be queued.",
                 onion_address, name);
    }
    if (!(co_await read_tenant_data(tenant))->removed) co_await save_onion_service(tenant, name);
}

Task<> record_service(std::string name, RecordService made) {
    const TenantHandle tenant = co_await config::find_service_tenant(name);
    if (!tenant) co_return;
    record_onion_service(*co_await write_tenant_data(tenant), made);
    co_await save_onion_service(tenant, std::move(name));
}

Task<> retry_when_due(std::string network, std::string name, Instant due);

/// What the tenant's machine decided, under its turn. What the tenant is to serve is handed back, for after the turn.
Task<std::vector<Serve>> carry_out(OnionTurn& turn, OnionActions actions) {
    std::vector<Serve> served;
    bool moved = true;
    // With ".onion": the addresses whose DEL_ONION is in the queue, as far as these actions tell.
    std::set<std::string> deletions_queued;
    for (auto& action : actions) {
        if (const auto* deletion = std::get_if<DeleteOnion>(&action)) {
            if (co_await queue_del_onion(turn, deletion->address)) {
                deletions_queued.insert(onion_address_of(deletion->address));
            }
        } else if (const auto* withdrawal = std::get_if<WithdrawPublicKeys>(&action)) {
            co_await queue_del_pub_key_onion(turn.network(), withdrawal->address);
        } else if (const auto* made = std::get_if<RecordService>(&action)) {
            co_await record_service(turn.name(), *made);
        } else if (auto* move = std::get_if<MoveService>(&action)) {
            if (const auto queued = co_await update_hidden_service(turn, move->address, std::move(move->wanted));
                !queued) {
                log.error("Failed to move the onion service of tenant {}: {}", turn.name(), queued.error());
                moved = false;
            }
        } else if (auto* serve = std::get_if<Serve>(&action)) {
            // A move that could not be queued leaves it declared where the daemon serves it.
            if (!moved) serve->declare = true;
            served.push_back(std::move(*serve));
        } else if (const auto* withdrawn = std::get_if<Withdrawn>(&action)) {
            const auto view = co_await onion_tenant_view(turn.name());
            std::ignore = co_await carry_out(turn, turn.machine().withdrawn(withdrawn->address, view));
        } else if (const auto* forgotten = std::get_if<ForgetAddress>(&action)) {
            const bool queued = deletions_queued.contains(onion_address_of(forgotten->address));
            co_await forget_withdrawn_address(turn.name(), *forgotten, queued);
        } else if (std::holds_alternative<KeepOnDisk>(action)) {
            std::ignore = co_await keep_held_on_disk(turn);
        } else if (const auto* retry = std::get_if<RetryAt>(&action)) {
            spawn(retry_when_due(turn.network(), turn.name(), retry->due));
        } else if (const auto* noted = std::get_if<OnionNote>(&action)) {
            write_note(*noted, log);
        }
    }
    co_return served;
}

/// As a login would: only a tenant that its manager has authenticated, and whose record publishes it.
Task<> republish(std::string network, std::string name) {
    for (const auto& tenant : co_await view_tenants(network, config::TenantType::service)) {
        if (tenant.name != name || !published_at_login(tenant.onion)) continue;
        co_await declare_tenant_hidden_service(name, tenant.connection);
    }
}

Task<> retry_when_due(std::string network, std::string name, Instant due) {
    co_await sleep_until(due);
    // A machine let go meanwhile held nothing more to delete; a new one would stay listed at every login.
    auto turn = co_await take_kept_onion_turn(network, name);
    if (!turn) co_return;
    const auto view = co_await onion_tenant_view(name);
    auto actions = turn->machine().retry_due(Clock::now(), view);
    const bool republishes =
        std::erase_if(actions, [](const auto& action) { return std::holds_alternative<Republish>(action); });
    std::ignore = co_await carry_out(*turn, std::move(actions));
    // The publication takes the turn itself.
    turn.reset();
    if (republishes) co_await republish(std::move(network), std::move(name));
}

Task<> keys_moved(std::string network, std::string name, bool queued) {
    auto turn = co_await take_kept_onion_turn(std::move(network), std::move(name));
    if (!turn) co_return;
    const auto view = co_await onion_tenant_view(turn->name());
    std::ignore = co_await carry_out(*turn, turn->machine().keys_moved(view, queued));
}

/// The tenant serves the address on its connection, unless a disconnection has come meanwhile, which may have taken the
/// users' keys out of the daemon since it was asked, and withdrawn the address recorded before this one.
Task<> serve(const AddOnionEvent& event, const TakeIn& made, Serve served, ConnectionHandle connection) {
    const std::string& name = event.service.name;
    forward_access_records(served.address, connection);
    if (!co_await is_live(connection)) {
        auto turn = co_await take_onion_turn(event.network, name);
        const auto view = co_await onion_tenant_view(name);
        std::ignore = co_await carry_out(turn, turn.machine().disconnected_meanwhile(made, view));
        co_return;
    }
    // Make before break: what the service supersedes lets the users in until their keys are queued for it, which the
    // manager's list does if it has not come yet.
    co_await keys_moved(event.network, name, co_await move_authorized_users_to_onion_address(connection));
    if (!served.declare) co_return;

    log.debug("We now send decl_f_srv_conf cell");
    const auto& at = served.served;
    co_await send_decl_f_srv_conf(connection, ServedAt{at.ip_address, at.port, at.virtual_port});
    log.debug("Completed AddOnionEvent post-processing for tenant: {}", name);
}

}  // namespace

Task<> carry_out_onion_actions(OnionTurn& turn, OnionActions actions, const logging::Target& caller) {
    for (auto& action : actions) {
        if (auto* noted = std::get_if<OnionNote>(&action); noted && noted->target.name.empty()) noted->target = caller;
    }
    std::ignore = co_await carry_out(turn, std::move(actions));
}

Task<> handle_add_onion_event(AddOnionEvent event) {
    log.debug("Received an AddOnionEvent: Some({})", in_quotes(event.onion_address));
    const TakeIn made{event.onion_address, event.service, event.request, event.restored};
    auto turn = co_await take_onion_turn(event.network, event.service.name);
    ConnectionHandle connection;
    const auto view = co_await onion_tenant_view(event.service.name, &connection);
    const auto served = co_await carry_out(turn, turn.machine().take_in(made, view));
    turn.release();
    for (const auto& serving : served) co_await serve(event, made, serving, connection);
}

Task<> handle_users_listed(ConnectionHandle connection, event::ListUsers /*event*/) {
    const auto transport = co_await transport::transport_context_of_connection(connection);
    if (transport && !transport->network.empty()) co_await keys_moved(transport->network, transport->tenant_name, true);
}

Task<> handle_del_onion_event(DelOnionEvent event) {
    auto turn = co_await take_onion_turn(event.network, event.name);
    co_await carry_out(turn, std::move(event.actions));
}

Task<> adopt_left_over_onion_services(std::string network) {
    for (const auto& [name, addresses] : co_await take_left_over_onion_services(network)) {
        auto turn = co_await take_onion_turn(network, name);
        co_await carry_out(turn, turn.machine().adopt_left_over(addresses));
        co_await adopt_left_over(turn);
    }
}

Task<> delete_refused_onion_services(std::string network) {
    for (auto& name : onion_service_book().tenants_of(network)) {
        auto turn = co_await take_onion_turn(network, name);
        if (turn.ledger().refused_deletions().empty()) continue;
        const auto view = co_await onion_tenant_view(name);
        co_await carry_out_onion_actions(turn, turn.machine().login(view, Clock::now()),
                                         zolvcore::networks_handler::log);
    }
}

}  // namespace user_agent::event_handler::control
