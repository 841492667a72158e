#include "zolvcore/network/protocol/control_commands/onion_services.hpp"

#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/network/connection/connection.hpp"
#include "zolvcore/network/protocol/control_commands/commands_helper.hpp"
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"
#include "zolvcore/network/protocol/control_commands/held_onion_services.hpp"
#include "zolvcore/networks_handler/log.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

using networks_handler::log;

constexpr std::string_view onion_suffix = ".onion";

Task<Result<>> queue_add_onion(OnionTurn& turn, AddOnion addition);

/// Carries out what the tenant's machine decided of an answer: the commands that it queues, the log and the disk here;
/// a service to take in, the tenant's record and a retry's pause by the agent, once the turn is let go.
Task<> carry_out_answer(OnionTurn turn, OnionActions actions, ConnectionHandle connection) {
    DelOnionEvent answer{turn.network(), turn.name()};
    std::vector<AddOnionEvent> taken;
    for (auto& action : actions) {
        if (const auto* noted = std::get_if<OnionNote>(&action)) {
            write_note(*noted, log);
        } else if (std::holds_alternative<KeepOnDisk>(action)) {
            std::ignore = co_await keep_held_on_disk(turn);
        } else if (const auto* deletion = std::get_if<DeleteOnion>(&action)) {
            co_await queue_del_onion(turn, deletion->address);
        } else if (auto* addition = std::get_if<AddOnion>(&action)) {
            const std::string address = addition->address;
            const auto queued = co_await queue_add_onion(turn, std::move(*addition));
            if (!queued) log.error("Failed to make the onion service {} again: {}", address, queued.error());
        } else if (auto* made = std::get_if<TakeIn>(&action)) {
            taken.push_back({connection, turn.network(), std::move(made->address), std::move(made->service),
                             made->request, made->restored});
        } else {
            answer.actions.push_back(std::move(action));
        }
    }
    // Not held while the tenant takes it in, which needs the turn.
    turn.release();
    for (auto& event : taken) co_await pub_sub::publish(std::move(event));
    if (!answer.actions.empty()) co_await pub_sub::publish(std::move(answer));
}

// An answer finds the machine that queued its command, unless the network has gone since, with all that it held.

Task<> add_onion_reply(std::string network, OnionRequest asked, ConnectionHandle connection, std::string reply) {
    auto turn = co_await take_kept_onion_turn(std::move(network), asked.service.name);
    if (!turn) co_return;
    const auto view = co_await onion_tenant_view(asked.service.name);
    auto actions = turn->machine().add_onion_answered(asked, reply, view, Clock::now());
    co_await carry_out_answer(std::move(*turn), std::move(actions), std::move(connection));
}

Task<> add_onion_rewritten(std::string network, std::string name, std::uint64_t request) {
    const auto turn = co_await take_kept_onion_turn(std::move(network), std::move(name));
    if (turn) turn->machine().add_onion_rewritten(request);
}

Task<> add_onion_dropped(std::string network, OnionRequest asked) {
    auto turn = co_await take_kept_onion_turn(std::move(network), asked.service.name);
    if (!turn) co_return;
    const auto view = co_await onion_tenant_view(asked.service.name);
    auto actions = turn->machine().add_onion_dropped(asked, view);
    co_await carry_out_answer(std::move(*turn), std::move(actions), {});
}

Task<> add_onion_unanswered(std::string network, OnionRequest asked) {
    auto turn = co_await take_kept_onion_turn(std::move(network), asked.service.name);
    if (!turn) co_return;
    const auto view = co_await onion_tenant_view(asked.service.name);
    auto actions = turn->machine().add_onion_unanswered(asked, view, Clock::now());
    co_await carry_out_answer(std::move(*turn), std::move(actions), {});
}

Task<> del_onion_reply(std::string network, std::string name, std::string onion_address, std::uint64_t mark,
                       ConnectionHandle connection, std::string reply) {
    auto turn = co_await take_kept_onion_turn(std::move(network), std::move(name));
    if (!turn) co_return;
    auto actions = turn->machine().deletion_answered(onion_address, mark, reply, Clock::now());
    co_await carry_out_answer(std::move(*turn), std::move(actions), std::move(connection));
}

/// Left unanswered on two connections and dropped, or dropped unsent as a copy of such a one.
Task<> del_onion_unanswered(std::string network, std::string name, std::string onion_address, std::uint64_t mark) {
    auto turn = co_await take_kept_onion_turn(std::move(network), std::move(name));
    if (!turn) co_return;
    auto actions = turn->machine().deletion_unanswered(onion_address, mark, Clock::now());
    co_await carry_out_answer(std::move(*turn), std::move(actions), {});
}

/// Nothing was sent; the publication is made again after a pause, which the agent waits for.
Failure not_saved(OnionTurn& turn, const std::string& address, const Error& error) {
    auto actions = turn.machine().publication_unsaved(Clock::now());
    for (const auto& action : actions) {
        if (const auto* noted = std::get_if<OnionNote>(&action)) write_note(*noted, log);
    }
    std::erase_if(actions, [](const auto& action) { return std::holds_alternative<OnionNote>(action); });
    // Not awaited under the turn, which the agent's handler takes.
    spawn(pub_sub::publish(DelOnionEvent{turn.network(), turn.name(), std::move(actions)}));
    return fail("The onion service {} of tenant {} is not published: the onion services' record could not be saved: {}",
                address, turn.name(), error);
}

Task<Result<>> require_commands_connection(std::string network) {
    const auto networks = co_await read_networks();
    const auto* entry = find_network(*networks, network);
    if (!entry) co_return fail("Network entry not found for identifier: {}", network);
    if (!entry->control_commands) co_return fail("Commands connection not available for network: {}", network);
    co_return ok;
}

/// `addition.address` is the one that the service's key makes, if known: it is held, and kept on disk, before the
/// command can be written, so that it can be deleted however the answer fares.
Task<Result<>> queue_add_onion(OnionTurn& turn, AddOnion addition) {
    const auto add_onion = add_onion_command(addition.service);
    if (!add_onion) co_return fail(add_onion.error());
    const bool anew = addition.anew;
    const OnionRequest described = turn.machine().queue_request(addition);
    // On disk before the command goes out, or not sent: a later run could not delete what this one made.
    if (!described.computed.empty()) {
        if (const auto kept = co_await keep_held_on_disk(turn); !kept) {
            turn.machine().request_unqueued(described);
            std::ignore = co_await keep_held_on_disk(turn);
            co_return not_saved(turn, described.computed, kept.error());
        }
    }
    const auto on_reply = std::bind_front(add_onion_reply, turn.network(), described);
    const auto on_dropped = std::bind_front(add_onion_dropped, turn.network(), described);
    const auto on_unanswered = std::bind_front(add_onion_unanswered, turn.network(), described);
    const auto on_rewritten = std::bind_front(add_onion_rewritten, turn.network(), turn.name(), described.request);
    if (const auto queued = co_await queue_control_command(
            turn.network(),
            {*add_onion, on_reply, on_dropped, on_unanswered, on_rewritten, anew ? turn.name() : std::string{}});
        !queued) {
        turn.machine().request_unqueued(described);
        std::ignore = co_await keep_held_on_disk(turn);
        co_return fail(queued.error());
    }
    co_return ok;
}

Result<FreshKey> make_service_key() {
    auto made = make_onion_service_key();
    if (!made) return fail(made.error());
    return FreshKey{std::move(made->key), std::move(made->address)};
}

}  // namespace

Task<OnionTenantView> onion_tenant_view(std::string name, ConnectionHandle* connection) {
    const TenantHandle tenant = co_await config::find_service_tenant(std::move(name));
    if (!tenant) co_return OnionTenantView{.known = false, .removed = true};
    co_return co_await onion_tenant_view(tenant, connection);
}

Task<OnionTenantView> onion_tenant_view(TenantHandle tenant, ConnectionHandle* connection) {
    auto data = co_await read_tenant_data(tenant);
    OnionTenantView view = onion_record_view(*data);
    const auto handle = data->connection;
    data.release();
    view.live = handle && has_live_task(*co_await read_connection(handle));
    if (connection) *connection = handle;
    co_return view;
}

OnionTenantView onion_record_view(const TenantConfig& tenant) {
    const auto* service = tenant.service();
    OnionTenantView view{.connected = tenant.connection != nullptr,
                         .removed = tenant.removed,
                         .deactivated = !service || service->port == 0,
                         .recorded = config::get_last_onion_address(tenant)};
    if (!service) return view;
    view.wanted = hidden_service_of(tenant.name, *service);
    view.portal = service->is_portal_service;
    view.taken_in = service->onion_address;
    return view;
}

HiddenServiceConfig hidden_service_of(std::string tenant_name, const config::ServiceTenantData& service) {
    return {
        .name = std::move(tenant_name),
        .registration_key = service.registration_key,
        .uuid = service.uuid,
        .ip_address = service.ip,
        .ed25519_key = service.ed255519_key,
        .clear_services = service.clear_services,
        .port = service.port,
        .virtual_port = service.virtual_port.value_or(service.port),
    };
}

Task<Result<>> update_hidden_service(OnionTurn& turn, std::string onion_to_delete, HiddenServiceConfig service) {
    const std::string network = turn.network();
    log.debug(
        "Updating zolvnet hidden service for network '{}': onion_to_delete={}, new_config_name={}, new_front_port={}, "
        "new_target={}:{}",
        network, onion_to_delete, service.name, service.virtual_port, service.ip_address, service.port);
    if (const auto available = co_await require_commands_connection(network); !available) {
        log.error("{}", available.error());
        co_return available;
    }
    auto actions = turn.machine().publish(std::move(onion_to_delete), std::move(service), make_service_key);
    // Saved before anything is sent: a publication that cannot go out does not cost the running service.
    for (const auto& action : actions) {
        const auto* addition = std::get_if<AddOnion>(&action);
        if (!addition || addition->address.empty()) continue;
        if (const auto kept = co_await keep_held_on_disk(turn, addition->address); !kept) {
            co_return not_saved(turn, addition->address, kept.error());
        }
    }
    bool deletion_queued = false;
    for (auto& action : actions) {
        if (const auto* noted = std::get_if<OnionNote>(&action)) {
            write_note(*noted, log);
        } else if (const auto* refused = std::get_if<NotPublished>(&action)) {
            co_return fail("{}", refused->reason);
        } else if (const auto* deletion = std::get_if<DeleteOnion>(&action)) {
            // Not queued, or refused, the old onion service stays; the new one is published all the same.
            const auto queued = co_await queue_del_onion(turn, deletion->address);
            deletion_queued = queued.has_value();
            if (queued) {
                log.debug("DEL_ONION command queued for hidden service update on network '{}'", network);
            } else {
                log.warn("Failed to queue DEL_ONION of {} for hidden service update on network '{}': {}",
                         deletion->address, network, queued.error());
            }
        } else if (const auto* pause = std::get_if<Pause>(&action)) {
            // Nothing to wait for when no deletion went into the queue.
            if (deletion_queued) co_await sleep_for(pause->duration);
        } else if (auto* addition = std::get_if<AddOnion>(&action)) {
            if (const auto queued = co_await queue_add_onion(turn, std::move(*addition)); !queued) co_return queued;
            log.debug("ADD_ONION command queued for hidden service update on network '{}'", network);
        }
    }
    co_return ok;
}

Task<Result<>> queue_del_onion(OnionTurn& turn, std::string onion_address) {
    const std::string address = onion_address_of(std::move(onion_address));
    if (!turn.ledger().holds(address)) co_return ok;
    const std::string service_id = address.substr(0, address.size() - onion_suffix.size());
    const auto text = format_command("DEL_ONION", {service_id});
    if (!text) co_return fail(text.error());
    const auto mark = turn.ledger().deletion_mark();
    const auto on_reply = std::bind_front(del_onion_reply, turn.network(), turn.name(), address, mark);
    auto on_unanswered = std::bind_front(del_onion_unanswered, turn.network(), turn.name(), address, mark);
    const auto queued = co_await queue_control_command(turn.network(), {*text, on_reply, {}, on_unanswered});
    if (queued) turn.ledger().note_deleted(address);
    co_return queued;
}

}  // namespace zolvcore::network::protocol::control_commands
