#include "zolvcore/network/protocol/control_commands/onion_services.hpp"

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

constexpr logging::Target reply_log{"zolvcore::network::protocol::control_commands::add_onion::add_onion"};

constexpr std::string_view onion_suffix = ".onion";

/// The service's address, with a new key stored in `service`.
Result<std::string> parse_add_onion_reply(std::string_view reply, HiddenServiceConfig& service) {
    const auto id_line = split_once(reply, "250-ServiceID=");
    if (!id_line) return fail("Could not find '250-ServiceID=' in the ADD_ONION response");
    const auto id = split_once(id_line->second, "\r\n");
    if (!id) return fail("Could not retrieve onion address in the response to the ADD_ONION command");

    if (const auto key_line = split_once(reply, "250-PrivateKey=ED25519-V3:")) {
        const auto key = words(key_line->second.substr(0, key_line->second.find('\n')));
        if (key.empty()) return fail("ed25519_key is None, can't assign to add onion response.");
        service.ed25519_key = key.front();
    } else {
        reply_log.debug(
            "ED25519-V3 identifier not found in the response to the ADD_ONION command. This means that the service is "
            "reusing the same ED25519 key as before. Response was: '{}'",
            redact_keys(reply));
    }
    return fmt::format("{}{}", id->first, onion_suffix);
}

/// What decides in place of a request that the daemon would not carry out: it is the tenant's service now.
Task<> adopt(Fallback kept, bool restored, std::string network, HiddenServiceConfig refused,
             ConnectionHandle connection) {
    log.info("The daemon of network {} refused a later onion service of tenant {}; keeping {}.", network, refused.name,
             kept.service.address);
    HiddenServiceConfig service = std::move(refused);
    service.ed25519_key = kept.service.key;
    service.ip_address = kept.service.ip;
    service.port = kept.service.port;
    service.virtual_port = kept.service.front_port;
    co_await pub_sub::publish(
        AddOnionEvent{connection, network, kept.service.address, std::move(service), kept.request, restored});
}

/// What an ADD_ONION is for.
enum class Asked : std::uint8_t {
    as_described,
    /// To make a service again where the daemon served it, after it refused to move it.
    restoring,
    /// To make it again as described, after the daemon answered that it holds the address already.
    after_collision,
};

Task<Result<std::uint64_t>> queue_add_onion(OnionTurn& turn, HiddenServiceConfig service, Asked asked,
                                            std::string address, bool anew = false);

/// The move deleted the service before the daemon refused to make it elsewhere: it is made again where it was.
Task<> make_again(OnionTurn& turn, HiddenServiceConfig refused, const MadeService& served) {
    log.info("The daemon of network {} would not move the onion service {} of tenant {}; making it again at port {}.",
             turn.network(), served.address, refused.name, served.front_port);
    HiddenServiceConfig service = std::move(refused);
    service.ed25519_key = served.key;
    service.ip_address = served.ip;
    service.port = served.port;
    service.virtual_port = served.front_port;
    const auto request = co_await queue_add_onion(turn, std::move(service), Asked::restoring, served.address);
    if (!request) {
        log.error("Failed to make the onion service {} again: {}", served.address, request.error());
        co_return;
    }
    turn.ledger().note_restoring(served.address, *request);
}

/// The address of a connected tenant's service, which is not to be deleted; empty for any other tenant.
Task<std::string> served_address(std::string name) {
    const TenantHandle tenant = co_await config::find_service_tenant(std::move(name));
    if (!tenant) co_return "";
    auto data = co_await read_tenant_data(tenant);
    const auto connection = data->connection;
    std::string address = data->removed ? "" : config::get_last_onion_address(*data);
    data.release();
    if (address.empty() || !connection || !has_live_task(*co_await read_connection(connection))) co_return "";
    co_return onion_address_of(std::move(address));
}

/// Refused, or dropped unsent: it made nothing, unless an earlier write of it lost its answer. What that may have made
/// stays held; unless the tenant serves it, or keeps it in the refused one's place, nothing would delete it before a
/// later service of the tenant's is taken in, which a tenant that has gone never has: it is deleted now.
Task<> note_not_made(std::string network, HiddenServiceConfig service, std::uint64_t request,
                     ConnectionHandle connection) {
    auto turn = co_await take_onion_turn(network, service.name);
    auto kept = turn.ledger().note_refused(request);
    std::ignore = co_await keep_held_on_disk(turn);
    if (const auto perhaps = turn.ledger().remade_by(request);
        perhaps && (!kept || kept->service.address != *perhaps) && *perhaps != co_await served_address(service.name)) {
        log.warn("The daemon may have made the onion service {} of tenant {}, which nobody wants; deleting it.",
                 *perhaps, service.name);
        co_await queue_del_onion(turn, *perhaps);
    }
    if (!kept) co_return;
    if (kept->to_make_again) co_return co_await make_again(turn, std::move(service), kept->service);
    // Not held while the tenant takes it in, which needs the turn.
    turn.release();
    // An earlier answer is one that the daemon made as asked; the refused request's own is a move that stays undone.
    const bool restored = kept->request == request;
    co_await adopt(std::move(*kept), restored, std::move(network), std::move(service), std::move(connection));
}

/// The daemon holds the address already, made by this request's write on a connection that lost the answer, or kept
/// by a deletion before it that was not carried out, at other ports maybe. It is deleted and made once more as asked.
Task<bool> make_again_after_collision(std::string network, const HiddenServiceConfig& service, std::uint64_t request) {
    auto turn = co_await take_onion_turn(std::move(network), service.name);
    // A publication with the record's key but no address to delete first, after a withdrawal, makes it again too.
    auto address = turn.ledger().remade_by(request);
    if (!address) address = turn.ledger().made_with(service.ed25519_key);
    // Otherwise the daemon refuses to make it again where asked.
    if (!address || !turn.ledger().is_perhaps_made(request)) co_return false;
    log.warn("The daemon of network {} holds the onion service {} of tenant {} already; making it again.",
             turn.network(), *address, service.name);
    std::ignore = turn.ledger().note_refused(request);
    turn.ledger().note_kept(*address);
    if (!co_await queue_del_onion(turn, *address)) co_return false;
    const auto again = co_await queue_add_onion(turn, service, Asked::after_collision, *address);
    co_return again.has_value();
}

/// The daemon's answer names the service; one made under another address than its key gives is believed all the same.
Task<> note_address_answered(const std::string& network, const std::string& name, std::uint64_t request,
                             const std::string& computed, const std::string& answered) {
    if (computed.empty() || computed == answered) co_return;
    log.warn("The daemon of network {} made the onion service of tenant {} at {}, not at {} as its key says.", network,
             name, answered, computed);
    auto turn = co_await take_onion_turn(network, name);
    turn.ledger().note_not_made_at(computed, request);
    std::ignore = co_await keep_held_on_disk(turn);
}

Task<> add_onion_reply(std::string network, HiddenServiceConfig service, std::uint64_t request, Asked asked,
                       std::string computed, ConnectionHandle connection, std::string reply) {
    const bool restores = asked == Asked::restoring;
    const auto onion_address = parse_add_onion_reply(reply, service);
    if (!onion_address) {
        reply_log.error("{}", onion_address.error());
        reply_log.debug("Response was: '{}'", redact_keys(reply));
        // Once only: made again and refused again, it is refused.
        if (reply.starts_with("550") && !service.ed25519_key.empty() && asked == Asked::as_described &&
            co_await make_again_after_collision(network, service, request)) {
            co_return;
        }
        co_return co_await note_not_made(std::move(network), std::move(service), request, std::move(connection));
    }
    co_await note_address_answered(network, service.name, request, computed, *onion_address);
    co_await pub_sub::publish(
        AddOnionEvent{connection, network, *onion_address, std::move(service), request, restores});
}

Task<> add_onion_rewritten(std::string network, std::string name, std::uint64_t request) {
    auto turn = co_await take_onion_turn(std::move(network), std::move(name));
    turn.ledger().note_perhaps_made(request);
}

Task<> add_onion_dropped(std::string network, HiddenServiceConfig service, std::uint64_t request) {
    co_await note_not_made(std::move(network), std::move(service), request, {});
}

/// Left unanswered on two connections: the daemon may have made it, so its address stays held to be deleted, and the
/// tenant keeps what it would keep had the daemon refused it.
Task<> add_onion_unanswered(std::string network, HiddenServiceConfig service, std::uint64_t request) {
    {
        auto turn = co_await take_onion_turn(network, service.name);
        turn.ledger().note_perhaps_made(request);
    }
    co_await note_not_made(std::move(network), std::move(service), request, {});
}

/// The answer to a DEL_ONION that a later request to make the service again, and a later DEL_ONION, have overtaken: the
/// daemon may hold what the later request made, and the later deletion's answer tells.
bool is_overtaken(const OnionTurn& turn, const std::string& onion_address, std::uint64_t mark) {
    if (turn.ledger().is_latest_deletion(onion_address, mark)) return false;
    log.debug("The onion service {} is to be deleted again; the answer to its later deletion tells.", onion_address);
    return true;
}

Task<> del_onion_reply(std::string network, std::string name, std::string onion_address, std::uint64_t mark,
                       ConnectionHandle connection, std::string reply) {
    const bool deleted = parse_reply_code(reply, "DEL_ONION");
    auto turn = co_await take_onion_turn(network, name);
    if (is_overtaken(turn, onion_address, mark)) co_return;
    // 552: the daemon has no such service. Refused otherwise, the service is still there, to be deleted again.
    DelOnionEvent answer{connection, std::move(network), std::move(name), onion_address};
    answer.gone = deleted || reply.starts_with("552");
    if (answer.gone) {
        turn.ledger().note_gone(onion_address);
        answer.withdrawn = !turn.ledger().holds(onion_address);
    } else {
        log.warn("The daemon refused to delete the onion service {}; it is deleted again later.", onion_address);
        turn.ledger().note_kept(onion_address);
    }
    std::ignore = co_await keep_held_on_disk(turn);
    turn.release();
    co_await pub_sub::publish(std::move(answer));
}

/// Left unanswered on two connections and dropped, or dropped unsent as a copy of such a one: the daemon may still have
/// the service, so it counts as a refusal, and is asked for again after a pause.
Task<> del_onion_unanswered(std::string network, std::string name, std::string onion_address, std::uint64_t mark) {
    auto turn = co_await take_onion_turn(network, name);
    // A later deletion has been answered meanwhile, or is still to be.
    if (turn.ledger().is_gone(onion_address) || is_overtaken(turn, onion_address, mark)) co_return;
    log.warn("The daemon left the deletion of the onion service {} unanswered; it is deleted again later.",
             onion_address);
    turn.ledger().note_kept(onion_address);
    turn.release();
    co_await pub_sub::publish(DelOnionEvent{{}, std::move(network), std::move(name), std::move(onion_address)});
}

Result<std::string> add_onion_command(const HiddenServiceConfig& service) {
    const auto key = service.ed25519_key.empty() ? "NEW:ED25519-V3" : "ED25519-V3:" + service.ed25519_key;
    const auto ports = fmt::format("Port={},{}:{}", service.virtual_port, service.ip_address, service.port);
    return format_command("ADD_ONION", {key, "Flags=Detach", ports});
}

Task<Result<>> require_commands_connection(std::string network) {
    const auto networks = co_await read_networks();
    const auto* entry = find_network(*networks, network);
    if (!entry) co_return fail("Network entry not found for identifier: {}", network);
    if (!entry->control_commands) co_return fail("Commands connection not available for network: {}", network);
    co_return ok;
}

/// The number of the request in the tenant's ledger. `address` is the one that the service's key makes, if known: it is
/// held, and kept on disk, before the command can be written, so that it can be deleted however the answer fares. A
/// service made `anew`, with a key just made, supersedes the tenant's earlier one still unsent.
Task<Result<std::uint64_t>> queue_add_onion(OnionTurn& turn, HiddenServiceConfig service, Asked asked,
                                            std::string address, bool anew) {
    const auto add_onion = add_onion_command(service);
    if (!add_onion) co_return fail(add_onion.error());
    if (address.empty()) address = turn.ledger().made_with(service.ed25519_key).value_or("");
    const std::uint64_t request = turn.ledger().next_request();
    if (!address.empty()) {
        turn.ledger().note_remade(address, request);
        // Not kept on disk, it is still held in memory: a later run alone would not know of it.
        std::ignore = co_await keep_held_on_disk(turn);
    }
    const auto on_reply = std::bind_front(add_onion_reply, turn.network(), service, request, asked, address);
    const auto on_dropped = std::bind_front(add_onion_dropped, turn.network(), service, request);
    const auto on_unanswered = std::bind_front(add_onion_unanswered, turn.network(), service, request);
    const auto on_rewritten = std::bind_front(add_onion_rewritten, turn.network(), service.name, request);
    if (const auto queued = co_await queue_control_command(
            turn.network(),
            {*add_onion, on_reply, on_dropped, on_unanswered, on_rewritten, anew ? turn.name() : std::string{}});
        !queued) {
        if (!address.empty()) turn.ledger().note_not_made_at(address, request);
        turn.ledger().withdraw_request();
        std::ignore = co_await keep_held_on_disk(turn);
        co_return fail(queued.error());
    }
    co_return request;
}

/// With a key of the agent's making when it has none, so that its address is known before the daemon is asked.
Result<std::string> name_the_service(HiddenServiceConfig& service) {
    if (!service.ed25519_key.empty()) return std::string{};
    auto made = make_onion_service_key();
    if (!made) return fail("Failed to make a key for the onion service of tenant {}: {}", service.name, made.error());
    service.ed25519_key = std::move(made->key);
    return std::move(made->address);
}

Task<Result<>> delete_previous_onion(OnionTurn& turn, std::string onion_address) {
    const std::string& network = turn.network();
    if (onion_address.empty()) {
        log.warn("current_onion_address_for_delete is empty for network '{}', skipping DEL_ONION.", network);
        co_return ok;
    }
    if (!turn.ledger().holds(onion_address_of(onion_address))) {
        log.debug("The onion service {} is deleted already, skipping DEL_ONION.", onion_address);
        co_return ok;
    }
    log.debug("Sending DEL_ONION for {} on network {}", onion_address, network);
    if (const auto queued = co_await queue_del_onion(turn, onion_address); !queued) co_return queued;
    log.debug("DEL_ONION command queued for hidden service update on network '{}'", network);
    co_await sleep_for(100ms);
    co_return ok;
}

}  // namespace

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
    // A record that has forgotten a deleted address keeps its key, which may have made that address again since: the
    // service is deleted first, or the daemon refuses the key as one that it holds already.
    if (onion_to_delete.empty() && !service.ed25519_key.empty()) {
        const auto made = turn.ledger().made_with(service.ed25519_key);
        if (made && turn.ledger().holds(*made)) onion_to_delete = *made;
    }
    // The record keeps an address with its key, so this makes the deleted service again.
    const bool remakes = !service.ed25519_key.empty() && !onion_to_delete.empty();
    if (!remakes && !service.ed25519_key.empty() && !turn.ledger().made_with(service.ed25519_key)) {
        // A key kept after its service was deleted, whose address is no longer known: made again with it, the service
        // could not be deleted if the answer were lost. It gets a new key, as a new service does.
        log.debug("The key of tenant {} names no onion service that is known; making a new one.", service.name);
        service.ed25519_key.clear();
    }
    auto address = name_the_service(service);
    if (!address) {
        log.error("{}", address.error());
        co_return fail(address.error());
    }
    // Checked first, so that a description that is refused does not cost the running service.
    if (const auto add_onion = add_onion_command(service); !add_onion) co_return fail(add_onion.error());

    // Refused, the old onion service stays; the new one is published all the same.
    std::ignore = co_await delete_previous_onion(turn, onion_to_delete);
    log.debug("Sending ADD_ONION for new config on network {}: name={}, front_port={}, target={}:{}", network,
              service.name, service.virtual_port, service.ip_address, service.port);
    const bool anew = !address->empty() && !remakes;
    if (remakes) *address = onion_address_of(onion_to_delete);
    const auto request = co_await queue_add_onion(turn, std::move(service), Asked::as_described, *address, anew);
    if (!request) co_return fail(request.error());
    log.debug("ADD_ONION command queued for hidden service update on network '{}'", network);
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

Task<> delete_refused_again(OnionTurn& turn, std::string kept) {
    for (const auto& address : turn.ledger().refused_deletions()) {
        if (address == kept) continue;
        log.debug("Sending DEL_ONION again for {} on network {}", address, turn.network());
        co_await queue_del_onion(turn, address);
    }
}

MadeService made_service(const std::string& onion_address, const HiddenServiceConfig& service) {
    return {onion_address, service.ed25519_key, service.virtual_port, service.ip_address, service.port};
}

std::string onion_address_of(std::string address) {
    while (address.ends_with(onion_suffix)) address.resize(address.size() - onion_suffix.size());
    return address.append(onion_suffix);
}

}  // namespace zolvcore::network::protocol::control_commands
