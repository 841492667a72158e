#include "user_agent/event_handler/control/add_onion.hpp"

#include <algorithm>

#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "user_agent/config/saving.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/network/protocol/control_commands/held_onion_services.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/websocket_logger/websocket_logger.hpp"

namespace user_agent::event_handler::control {
namespace {

using namespace network::protocol::transport;
using namespace network::protocol::control_commands;

constexpr logging::Target log{"user_agent::event_handler::control::control"};

/// Before a refused deletion is asked for again; doubled with each refusal in a row, up to the longest.
constexpr Duration first_retry_pause = 5s;
constexpr Duration longest_retry_pause = 5min;

void record_onion_service(TenantConfig& tenant, const AddOnionEvent& event) {
    log.debug("Updating onion address for tenant {} to {}", tenant.name, event.onion_address);
    set_service_onion_address(tenant, event.onion_address);

    log.debug("Updating ED25519 key for tenant {}", tenant.name);
    set_service_ed25519_key(tenant, event.service.ed25519_key);
    if (!config::set_document_ed25519_key(tenant.document, event.service.ed25519_key)) {
        log.error("Failed to update config file with new ED25519 key for tenant {}", tenant.name);
    }
    config::set_document_onion_address(tenant.document, event.onion_address);
}

/// The daemon keeps a service until it is told otherwise, also after this process ends, so the file must name it.
Task<> save_onion_service(TenantHandle tenant, std::string name) {
    if (const auto saved = co_await config::save_config_locked(std::move(tenant)); !saved) {
        log.error("Failed to save the onion address of tenant {}: {}", name, saved.error());
    }
}

Task<> withdraw_onion_service(OnionTurn& turn, std::string onion_address) {
    // Revocations go to the present address only, so an earlier one must let nobody in.
    co_await queue_del_pub_key_onion(turn.network(), onion_address);
    co_await queue_del_onion(turn, onion_address);
}

Task<bool> is_live(ConnectionHandle connection) {
    co_return has_live_task(*co_await read_connection(connection));
}

/// For a tenant that its disconnection or removal has left before the daemon answered. The record forgets the address
/// if it took it in meanwhile.
Task<> withdraw_unwanted(OnionTurn& turn, TenantHandle tenant, const AddOnionEvent& event) {
    log.warn("Tenant {} was disconnected while its onion service {} was being made. Deleting it.", event.service.name,
             event.onion_address);
    co_await queue_del_onion(turn, event.onion_address);
    // Answers that waited for this one, and services whose deletion was refused: the tenant wants none.
    for (const auto& address : turn.ledger().superseded_by(event.onion_address)) {
        co_await withdraw_onion_service(turn, address);
    }
    if (!config::forget_onion_address(*co_await write_tenant_data(tenant), event.onion_address)) co_return;
    // The disconnection finds no address left to clean up after.
    co_await queue_del_pub_key_onion(turn.network(), event.onion_address);
    if ((co_await read_tenant_data(tenant))->removed) co_return;
    co_await save_onion_service(tenant, event.service.name);
}

/// A later request of the tenant decides its service; this one's is kept only if it is the one the tenant has already,
/// made again.
Task<> withdraw_outdated(OnionTurn& turn, TenantHandle tenant, const AddOnionEvent& event) {
    if (config::get_last_onion_address(*co_await read_tenant_data(tenant)) == event.onion_address) co_return;
    log.debug("The onion service {} of tenant {} was asked for before its latest one. Deleting it.",
              event.onion_address, event.service.name);
    co_await queue_del_onion(turn, event.onion_address);
}

void forward_access_records(const std::string& onion_address, ConnectionHandle connection) {
    websocket_logger::register_access_log_sender(
        onion_address,
        [send = access_log_sender(std::move(connection))](std::string record) { return send(to_bytes(record)); });
}

enum class Taken : std::uint8_t {
    no,
    yes,
    /// Taken in, and being made again for an address or ports that came while it was being made.
    remade,
};

/// Deletes what the service supersedes: the tenant's earlier one, answers that waited for it, and services whose
/// deletion the daemon refused.
Task<> withdraw_superseded(OnionTurn& turn, std::string recorded, const std::string& onion_address) {
    auto superseded = turn.ledger().superseded_by(onion_address);
    // Every synchronisation makes a new service, so each one replaces the last.
    if (!recorded.empty() && recorded != onion_address && std::ranges::find(superseded, recorded) == superseded.end()) {
        superseded.push_back(std::move(recorded));
    }
    turn.ledger().settle();
    for (const auto& address : superseded) co_await withdraw_onion_service(turn, address);
}

/// The daemon is to serve the record's address and ports, unless it has refused to move the service there.
Task<Taken> serve_the_record(OnionTurn& turn, TenantHandle tenant, const AddOnionEvent& event) {
    const auto wanted = hidden_service_of(event.service.name, *(co_await read_tenant_data(tenant))->service());
    if (made_service(event.onion_address, wanted) == made_service(event.onion_address, event.service)) {
        co_return Taken::yes;
    }
    if (event.restored) {
        // Asked again, it would refuse again; the next publication makes a new service where the record says.
        log.warn(
            "The daemon would not move the onion service of tenant {} to {}:{} at port {}; it stays at {}:{} at "
            "port {}.",
            wanted.name, wanted.ip_address, wanted.port, wanted.virtual_port, event.service.ip_address,
            event.service.port, event.service.virtual_port);
        co_return Taken::yes;
    }
    log.info("Tenant {} was moved to {}:{} at port {} while its onion service was being made. Making it again.",
             wanted.name, wanted.ip_address, wanted.port, wanted.virtual_port);
    if (const auto queued = co_await update_hidden_service(turn, event.onion_address, wanted); !queued) {
        // Then it is declared where the daemon serves it.
        log.error("Failed to move the onion service of tenant {}: {}", wanted.name, queued.error());
        co_return Taken::yes;
    }
    co_return Taken::remade;
}

/// Records the tenant's new service and deletes what it supersedes, or deletes the new one if it is not wanted. An
/// answer that waits for a later request is left to the daemon until that one is answered.
Task<Taken> take_in(TenantHandle tenant, ConnectionHandle connection, const AddOnionEvent& event) {
    const std::string& name = event.service.name;
    auto turn = co_await take_onion_turn(event.network, name);
    const Verdict verdict = turn.ledger().note_made(event.request, made_service(event.onion_address, event.service));
    if (!co_await is_live(connection)) {
        co_await withdraw_unwanted(turn, tenant, event);
        co_return Taken::no;
    }
    if (verdict == Verdict::outdated) {
        co_await withdraw_outdated(turn, tenant, event);
        co_return Taken::no;
    }
    if (verdict == Verdict::waits) {
        log.debug("The onion service {} of tenant {} waits for the answer to a later request.", event.onion_address,
                  name);
        co_return Taken::no;
    }

    const auto recorded = config::get_last_onion_address(*co_await read_tenant_data(tenant));
    record_onion_service(*co_await write_tenant_data(tenant), event);
    co_await save_onion_service(tenant, name);
    co_await withdraw_superseded(turn, recorded, event.onion_address);
    co_return co_await serve_the_record(turn, tenant, event);
}

}  // namespace

Task<> handle_add_onion_event(AddOnionEvent event) {
    log.debug("Received an AddOnionEvent: Some({})", in_quotes(event.onion_address));
    const std::string& name = event.service.name;
    const TenantHandle tenant = co_await config::find_service_tenant(name);
    if (!tenant) {
        log.error("Failed to retrieve tenant connection for AddOnionEvent, tenant_name: {}", name);
        // It was removed before there was an address to withdraw.
        auto turn = co_await take_onion_turn(event.network, name);
        turn.ledger().note_removed();
        turn.ledger().note_made(event.request, made_service(event.onion_address, event.service));
        co_await queue_del_onion(turn, event.onion_address);
        for (const auto& address : turn.ledger().superseded_by(event.onion_address)) {
            co_await queue_del_onion(turn, address);
        }
        co_return;
    }
    const auto connection = (co_await read_tenant_data(tenant))->connection;
    if (!connection) {
        log.error("Tenant {} has no connection established", name);
        // Disconnected, or deactivated, since it was asked for: nobody is to be served by it.
        auto turn = co_await take_onion_turn(event.network, name);
        turn.ledger().note_made(event.request, made_service(event.onion_address, event.service));
        co_return co_await withdraw_unwanted(turn, tenant, event);
    }
    const Taken taken = co_await take_in(tenant, connection, event);
    if (taken == Taken::no) co_return;
    forward_access_records(event.onion_address, connection);
    // A disconnection may have taken the users' keys out of the daemon since it was asked, and withdrawn the address
    // recorded before this one.
    if (!co_await is_live(connection)) {
        auto turn = co_await take_onion_turn(event.network, name);
        co_return co_await withdraw_unwanted(turn, tenant, event);
    }
    co_await move_authorized_users_to_onion_address(connection);
    // Its answer declares it.
    if (taken == Taken::remade) co_return;

    log.debug("We now send decl_f_srv_conf cell");
    const auto& served = event.service;
    co_await send_decl_f_srv_conf(connection, ServedAt{served.ip_address, served.port, served.virtual_port});
    log.debug("Completed AddOnionEvent post-processing for tenant: {}", name);
}

namespace {

/// The address of a connected tenant's service, which is not to be deleted; empty for any other tenant. A tenant with
/// no final port serves nothing, connected or not: no login publishes it, so nothing else would delete its service.
Task<std::string> kept_address(std::string name) {
    const TenantHandle tenant = co_await config::find_service_tenant(name);
    if (!tenant) co_return "";
    auto data = co_await read_tenant_data(tenant);
    const auto connection = data->connection;
    const auto* service = data->service();
    const bool serves = !data->removed && service && service->port != 0;
    std::string address = serves ? config::get_last_onion_address(*data) : "";
    data.release();
    if (address.empty() || !connection || !co_await is_live(connection)) co_return "";
    co_return address;
}

Task<> forget_withdrawn_address(std::string name, std::string onion_address) {
    const TenantHandle tenant = co_await config::find_service_tenant(name);
    if (!tenant || !config::forget_onion_address(*co_await write_tenant_data(tenant), onion_address)) co_return;
    log.debug("The onion service {} of tenant {} is deleted.", onion_address, name);
    if (!(co_await read_tenant_data(tenant))->removed) co_await save_onion_service(tenant, name);
}

Task<> delete_again_later(std::string network, std::string name, std::string onion_address, Duration pause) {
    co_await sleep_for(pause);
    auto turn = co_await take_onion_turn(network, name);
    if (!turn.ledger().end_retry_wait(onion_address) || onion_address == co_await kept_address(name)) co_return;
    log.debug("Sending DEL_ONION again for {} on network {}", onion_address, network);
    co_await queue_del_onion(turn, onion_address);
}

Duration retry_pause(unsigned refusals) {
    Duration pause = first_retry_pause;
    for (unsigned refusal = 1; refusal < refusals && pause < longest_retry_pause; ++refusal) pause *= 2;
    return std::min(pause, longest_retry_pause);
}

}  // namespace

Task<> handle_del_onion_event(DelOnionEvent event) {
    if (event.withdrawn) co_return co_await forget_withdrawn_address(event.name, event.onion_address);
    if (event.gone) co_return;
    auto turn = co_await take_onion_turn(event.network, event.name);
    const auto refusals = turn.ledger().wait_to_retry(event.onion_address);
    if (!refusals) co_return;
    spawn(delete_again_later(event.network, event.name, event.onion_address, retry_pause(*refusals)));
}

Task<> adopt_left_over_onion_services(std::string network) {
    for (const auto& [name, addresses] : co_await take_left_over_onion_services(network)) {
        auto turn = co_await take_onion_turn(network, name);
        // Also one that the tenant's file names: this run makes each connected tenant's service anew, and the one that
        // a connected tenant serves meanwhile is spared.
        for (const auto& address : addresses) {
            log.info("The daemon of network {} may hold the onion service {} of tenant {} from an earlier run.",
                     network, address, name);
            turn.ledger().note_kept(address);
        }
        co_await adopt_left_over(turn);
    }
}

Task<> delete_refused_onion_services(std::string network) {
    for (auto& name : onion_service_book().tenants_of(network)) {
        auto turn = co_await take_onion_turn(network, name);
        if (turn.ledger().refused_deletions().empty()) continue;
        co_await delete_refused_again(turn, co_await kept_address(name));
    }
}

}  // namespace user_agent::event_handler::control
