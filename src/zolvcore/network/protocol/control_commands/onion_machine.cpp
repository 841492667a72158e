#include "zolvcore/network/protocol/control_commands/onion_machine.hpp"

#include <algorithm>
#include <ranges>

#include "base/net/address.hpp"
#include "base/text.hpp"
#include "zolvcore/network/protocol/control_commands/commands_helper.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

using logging::Level;

/// The readings of the daemon's answers go under the targets of the modules that read replies, which log filters name.
constexpr logging::Target add_onion_reply_log{"zolvcore::network::protocol::control_commands::add_onion::add_onion"};
constexpr logging::Target reply_code_log{"zolvcore::network::protocol::control_commands::commands_helper"};

template <class... Arguments>
OnionNote note(Level level, fmt::format_string<Arguments...> format, Arguments&&... arguments) {
    return {level, fmt::format(format, std::forward<Arguments>(arguments)...)};
}

template <class... Arguments>
OnionNote note_of(const logging::Target& target, Level level, fmt::format_string<Arguments...> format,
                  Arguments&&... arguments) {
    return {level, fmt::format(format, std::forward<Arguments>(arguments)...), target};
}

/// The daemon's answer to an ADD_ONION: the address that it made, with ".onion", and the key that it made, if any.
struct AddOnionAnswer {
    std::string address;
    std::optional<std::string> key;
};

Result<AddOnionAnswer> parse_add_onion_reply(std::string_view reply, OnionActions& actions) {
    // A refusal's text may hold anything, also what reads like a made service's lines: it is read as one without them.
    const auto id_line = reply_code(reply) == 250 ? split_once(reply, "250-ServiceID=") : std::nullopt;
    if (!id_line) return fail("Could not find '250-ServiceID=' in the ADD_ONION response");
    const auto id = split_once(id_line->second, "\r\n");
    if (!id) return fail("Could not retrieve onion address in the response to the ADD_ONION command");
    AddOnionAnswer answer{fmt::format("{}.onion", id->first), std::nullopt};
    if (!is_onion_address(answer.address))
        return fail("The ServiceID in the ADD_ONION response is not an onion address");
    if (const auto key_line = split_once(reply, "250-PrivateKey=ED25519-V3:")) {
        const auto key = words(key_line->second.substr(0, key_line->second.find('\n')));
        if (key.empty()) return fail("ed25519_key is None, can't assign to add onion response.");
        answer.key = std::string{key.front()};
    } else {
        actions.push_back(
            note_of(add_onion_reply_log, Level::debug,
                    "ED25519-V3 identifier not found in the response to the ADD_ONION command. This means "
                    "that the service is reusing the same ED25519 key as before. Response was: '{}'",
                    redact_keys(reply)));
    }
    return answer;
}

/// The service as it was asked for, but where the daemon serves `made`.
HiddenServiceConfig served_as(HiddenServiceConfig service, const MadeService& made) {
    service.ed25519_key = made.key;
    service.ip_address = made.ip;
    service.port = made.port;
    service.virtual_port = made.front_port;
    return service;
}

}  // namespace

MadeService made_service(const std::string& onion_address, const HiddenServiceConfig& service) {
    return {onion_address, service.ed25519_key, service.virtual_port, service.ip_address, service.port};
}

std::string onion_address_of(std::string address) {
    constexpr std::string_view onion_suffix = ".onion";
    while (address.ends_with(onion_suffix)) address.resize(address.size() - onion_suffix.size());
    return address.append(onion_suffix);
}

bool is_onion_address(std::string_view address) {
    constexpr std::string_view suffix = ".onion";
    if (address.size() != 56 + suffix.size() || !address.ends_with(suffix)) return false;
    return std::ranges::all_of(address.substr(0, 56),
                               [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

Result<std::string> add_onion_command(const HiddenServiceConfig& service) {
    const auto key = service.ed25519_key.empty() ? "NEW:ED25519-V3" : "ED25519-V3:" + service.ed25519_key;
    const auto ports = fmt::format("Port={},{}:{}", service.virtual_port, service.ip_address, service.port);
    return format_command("ADD_ONION", {key, "Flags=Detach", ports});
}

void OnionMachine::name(std::string network, std::string tenant) {
    network_ = std::move(network);
    tenant_ = std::move(tenant);
}

OnionActions OnionMachine::publish(std::string onion_to_delete, HiddenServiceConfig service,
                                   const std::function<Result<FreshKey>()>& make_key) {
    OnionActions actions;
    // A record that has forgotten a deleted address keeps its key, which may have made that address again since: the
    // service is deleted first, or the daemon refuses the key as one that it holds already.
    if (onion_to_delete.empty() && !service.ed25519_key.empty()) {
        const auto made = ledger_.made_with(service.ed25519_key);
        if (made && ledger_.holds(*made)) onion_to_delete = *made;
    }
    // The record keeps an address with its key, so this makes the deleted service again.
    const bool remakes = !service.ed25519_key.empty() && !onion_to_delete.empty();
    if (!remakes && !service.ed25519_key.empty() && !ledger_.made_with(service.ed25519_key)) {
        // A key kept after its service was deleted, whose address is no longer known: made again with it, the service
        // could not be deleted if the answer were lost. It gets a new key, as a new service does.
        actions.push_back(note(Level::debug,
                               "The key of tenant {} names no onion service that is known; making a new one.",
                               service.name));
        service.ed25519_key.clear();
    }
    // With a key of the agent's making when it has none, so that its address is known before the daemon is asked.
    std::string address;
    if (service.ed25519_key.empty()) {
        auto made = make_key();
        if (!made) {
            auto reason =
                fmt::format("Failed to make a key for the onion service of tenant {}: {}", service.name, made.error());
            actions.push_back(note(Level::error, "{}", reason));
            actions.emplace_back(NotPublished{std::move(reason)});
            return actions;
        }
        service.ed25519_key = std::move(made->key);
        address = std::move(made->address);
    }
    // Checked first, so that a description that is refused does not cost the running service.
    if (const auto line = add_onion_command(service); !line) {
        actions.emplace_back(NotPublished{fmt::format("{}", line.error())});
        return actions;
    }

    // Refused, the old onion service stays; the new one is published all the same.
    if (onion_to_delete.empty()) {
        actions.push_back(note(
            Level::warn, "current_onion_address_for_delete is empty for network '{}', skipping DEL_ONION.", network_));
    } else if (!ledger_.holds(onion_address_of(onion_to_delete))) {
        actions.push_back(
            note(Level::debug, "The onion service {} is deleted already, skipping DEL_ONION.", onion_to_delete));
    } else {
        actions.push_back(note(Level::debug, "Sending DEL_ONION for {} on network {}", onion_to_delete, network_));
        actions.emplace_back(DeleteOnion{onion_to_delete});
        actions.emplace_back(Pause{std::chrono::milliseconds{100}});
    }
    actions.push_back(note(Level::debug,
                           "Sending ADD_ONION for new config on network {}: name={}, front_port={}, target={}:{}",
                           network_, service.name, service.virtual_port, service.ip_address, service.port));
    const bool anew = !address.empty() && !remakes;
    if (remakes) address = onion_address_of(onion_to_delete);
    actions.emplace_back(AddOnion{std::move(service), Asked::as_described, std::move(address), anew});
    return actions;
}

OnionActions OnionMachine::withdraw(const OnionTenantView& view) {
    OnionActions actions;
    // It publishes nothing until it is published again.
    republish_at_.reset();
    // Also one that an earlier run published, which the daemon keeps until it is told otherwise.
    const std::string recorded{trim(view.recorded)};
    const std::string declared = recorded.empty() ? "" : onion_address_of(recorded);
    // Answers that wait for a later request, which may never be answered, services whose deletion was refused, and
    // those that the service supersedes.
    for (const auto& address : superseded_and_moving_from(declared)) {
        actions.emplace_back(DeleteOnion{address});
        actions.emplace_back(WithdrawPublicKeys{address});
    }
    if (recorded.empty()) return actions;

    // The record names it until the daemon has answered its deletion: refused, it is deleted again, also by a later
    // run.
    const bool gone = ledger_.is_gone(declared);
    actions.push_back(note(Level::debug, "Sending DEL_ONION for service '{}' with onion '{}'", tenant_, recorded));
    actions.emplace_back(DeleteOnion{recorded});
    actions.push_back(note(Level::debug, "Sending DEL_ZOLVANE_PUB_KEY_ONION for onion '{}'", recorded));
    actions.emplace_back(WithdrawPublicKeys{recorded});
    if (gone) actions.emplace_back(ForgetAddress{recorded});
    return actions;
}

OnionActions OnionMachine::kicked_out(const OnionTenantView& view) {
    OnionActions actions;
    // What the service supersedes would have gone once the users' keys reached it: the record does not name it.
    const auto moving = std::exchange(moving_from_, {});
    for (const auto& address : moving) {
        actions.emplace_back(WithdrawPublicKeys{address});
        actions.emplace_back(DeleteOnion{address});
    }
    std::set<std::string> addresses;
    if (const std::string recorded{trim(view.recorded)}; !recorded.empty())
        addresses.insert(onion_address_of(recorded));
    for (const auto& address : ledger_.may_hold()) addresses.insert(onion_address_of(address));
    for (const auto& address : moving) addresses.erase(onion_address_of(address));
    for (const auto& address : addresses) {
        actions.push_back(note(Level::debug, "Sending DEL_ZOLVANE_PUB_KEY_ONION for onion '{}'", address));
        actions.emplace_back(WithdrawPublicKeys{address});
    }
    return actions;
}

OnionRequest OnionMachine::queue_request(const AddOnion& addition) {
    // This one is the publication that a failed save left to be made again.
    if (addition.asked == Asked::as_described) republish_at_.reset();
    std::string address = addition.address;
    if (address.empty()) address = ledger_.made_with(addition.service.ed25519_key).value_or("");
    const std::uint64_t request = ledger_.next_request();
    if (addition.anew) publishing_.insert(request);
    if (!address.empty()) {
        if (addition.asked == Asked::restoring) {
            ledger_.note_restoring(address, request);
        } else {
            ledger_.note_remade(address, request);
        }
    }
    return {addition.service, request, addition.asked, std::move(address)};
}

void OnionMachine::request_unqueued(const OnionRequest& request) {
    publishing_.erase(request.request);
    if (!request.computed.empty()) ledger_.note_not_made_at(request.computed, request.request);
    ledger_.withdraw_request();
}

OnionActions OnionMachine::add_onion_answered(const OnionRequest& asked, std::string_view reply,
                                              const OnionTenantView& view, Instant now) {
    publishing_.erase(asked.request);
    OnionActions actions;
    const auto answer = parse_add_onion_reply(reply, actions);
    // A 250 is the proof only of the service that was asked for. One that names no onion address, or another address
    // than the request's key makes, may name another tenant's service: nothing is made of it, neither taken in nor
    // deleted. The daemon may have made what was asked all the same, so it counts as an answer lost.
    if (reply_code(reply) == 250 && (!answer || (!asked.computed.empty() && answer->address != asked.computed))) {
        const std::string why =
            answer ? fmt::format("it names {}", answer->address) : fmt::format("{}", answer.error());
        actions.push_back(note_of(add_onion_reply_log, Level::error,
                                  "The daemon of network {} answered the ADD_ONION of tenant {} for {} with no proof "
                                  "of it ({}); it counts as unanswered. Response was: '{}'",
                                  network_, asked.service.name,
                                  asked.computed.empty() ? "a new service" : asked.computed, why, redact_keys(reply)));
        std::ranges::move(add_onion_unanswered(asked, view, now), std::back_inserter(actions));
        return actions;
    }
    if (!answer) {
        actions.push_back(note_of(add_onion_reply_log, Level::error, "{}", answer.error()));
        actions.push_back(note_of(add_onion_reply_log, Level::debug, "Response was: '{}'", redact_keys(reply)));
        const HiddenServiceConfig& service = asked.service;
        // Once only: made again and refused again, it is refused. The daemon holds the address already, made by this
        // request's write on a connection that lost the answer, or kept by a deletion before it that was not carried
        // out, at other ports maybe. A publication with the record's key but no address to delete first, after a
        // withdrawal, makes it again too. Otherwise the daemon refuses to make it again where asked.
        if (reply_code(reply) == 550 && !service.ed25519_key.empty() && asked.asked == Asked::as_described) {
            auto address = ledger_.remade_by(asked.request);
            if (!address) address = ledger_.made_with(service.ed25519_key);
            if (address && ledger_.is_perhaps_made(asked.request)) {
                actions.push_back(note(Level::warn,
                                       "The daemon of network {} holds the onion service {} of tenant {} already; "
                                       "making it again.",
                                       network_, *address, service.name));
                std::ignore = ledger_.note_refused(asked.request);
                ledger_.note_kept(*address);
                actions.emplace_back(DeleteOnion{*address});
                actions.emplace_back(AddOnion{service, Asked::after_collision, *address});
                return actions;
            }
        }
        std::ranges::move(not_made(asked, view), std::back_inserter(actions));
        republish_after_failure(view, now, actions);
        return actions;
    }
    HiddenServiceConfig service = asked.service;
    if (answer->key) service.ed25519_key = *answer->key;
    actions.emplace_back(TakeIn{answer->address, std::move(service), asked.request, asked.asked == Asked::restoring});
    return actions;
}

OnionActions OnionMachine::take_in(const TakeIn& made, const OnionTenantView& view) {
    OnionActions actions;
    const std::string& name = made.service.name;
    const MadeService service = made_service(made.address, made.service);
    if (!view.known) {
        actions.push_back(
            note(Level::error, "Failed to retrieve tenant connection for AddOnionEvent, tenant_name: {}", name));
        // It was removed before there was an address to withdraw.
        ledger_.note_removed();
        std::ignore = ledger_.note_made(made.request, service);
        actions.emplace_back(DeleteOnion{made.address});
        for (const auto& address : superseded_and_moving_from(made.address)) actions.emplace_back(DeleteOnion{address});
        return actions;
    }
    if (!view.connected) {
        actions.push_back(note(Level::error, "Tenant {} has no connection established", name));
        // Disconnected, or deactivated, since it was asked for: nobody is to be served by it.
        std::ignore = ledger_.note_made(made.request, service);
        withdraw_unwanted(made, view, actions);
        return actions;
    }
    const Verdict verdict = ledger_.note_made(made.request, service);
    if (!view.live) {
        withdraw_unwanted(made, view, actions);
        return actions;
    }
    if (verdict == Verdict::outdated) {
        // A later request of the tenant decides its service; this one's is kept only if it is the one the tenant has
        // already, made again.
        if (view.recorded == made.address) return actions;
        actions.push_back(note(Level::debug,
                               "The onion service {} of tenant {} was asked for before its latest one. Deleting it.",
                               made.address, name));
        actions.emplace_back(DeleteOnion{made.address});
        return actions;
    }
    if (verdict == Verdict::waits) {
        actions.push_back(note(Level::debug,
                               "The onion service {} of tenant {} waits for the answer to a later request.",
                               made.address, name));
        return actions;
    }

    actions.emplace_back(RecordService{made.address, made.service.ed25519_key});
    // What the service supersedes: the tenant's earlier one (every synchronisation makes a new service, so each one
    // replaces the last), answers that waited for it, and services whose deletion the daemon refused.
    auto superseded = ledger_.superseded_by(made.address);
    if (!view.recorded.empty() && view.recorded != made.address &&
        std::ranges::find(superseded, view.recorded) == superseded.end()) {
        superseded.push_back(view.recorded);
    }
    ledger_.settle();
    // Revocations go to the present address only, so an earlier one must let nobody in; but only once the users' keys
    // have reached this one, which lets them in meanwhile (keys_moved).
    moving_from_.insert(superseded.begin(), superseded.end());
    moving_from_.erase(made.address);

    // The daemon is to serve the record's address and ports, unless it has refused to move the service there. The
    // record has the service's key from now on.
    HiddenServiceConfig wanted = view.wanted.value_or(made.service);
    wanted.ed25519_key = made.service.ed25519_key;
    if (made_service(made.address, wanted) == service) {
        // Published as described: a publication that failed before needs no retry, and the next failure waits 5 s.
        republish_at_.reset();
        publications_failed_ = 0;
        actions.emplace_back(Serve{made.address, made.service});
        return actions;
    }
    if (made.restored) {
        // Asked again, it would refuse again; the next publication makes a new service where the record says.
        actions.push_back(note(Level::warn,
                               "The daemon would not move the onion service of tenant {} to {}:{} at port {}; it stays "
                               "at {}:{} at port {}.",
                               wanted.name, wanted.ip_address, wanted.port, wanted.virtual_port,
                               made.service.ip_address, made.service.port, made.service.virtual_port));
        actions.emplace_back(Serve{made.address, made.service});
        return actions;
    }
    actions.push_back(note(Level::info,
                           "Tenant {} was moved to {}:{} at port {} while its onion service was being made. Making it "
                           "again.",
                           wanted.name, wanted.ip_address, wanted.port, wanted.virtual_port));
    actions.emplace_back(MoveService{made.address, wanted});
    // Its answer declares it.
    actions.emplace_back(Serve{made.address, made.service, false});
    return actions;
}

OnionActions OnionMachine::keys_moved(const OnionTenantView& view, bool queued) {
    OnionActions actions;
    if (view.taken_in.empty()) return actions;
    const std::string serving = onion_address_of(view.taken_in);
    for (auto at = moving_from_.begin(); at != moving_from_.end();) {
        // Before the list, only what an earlier run left may hold keys, those that the last process loaded.
        if (!queued && left_over_.contains(onion_address_of(*at))) {
            ++at;
            continue;
        }
        const std::string address = *at;
        at = moving_from_.erase(at);
        if (onion_address_of(address) == serving) continue;
        actions.emplace_back(WithdrawPublicKeys{address});
        actions.emplace_back(DeleteOnion{address});
    }
    return actions;
}

std::vector<std::string> OnionMachine::superseded_and_moving_from(const std::string& address) {
    auto superseded = ledger_.superseded_by(address);
    for (auto& moving : std::exchange(moving_from_, {})) {
        if (moving != address && std::ranges::find(superseded, moving) == superseded.end())
            superseded.push_back(std::move(moving));
    }
    return superseded;
}

OnionActions OnionMachine::disconnected_meanwhile(const TakeIn& made, const OnionTenantView& view) {
    OnionActions actions;
    withdraw_unwanted(made, view, actions);
    return actions;
}

void OnionMachine::withdraw_unwanted(const TakeIn& made, const OnionTenantView& view, OnionActions& actions) {
    actions.push_back(note(Level::warn,
                           "Tenant {} was disconnected while its onion service {} was being made. Deleting it.",
                           made.service.name, made.address));
    actions.emplace_back(DeleteOnion{made.address});
    // Answers that waited for this one, services whose deletion was refused, and those that its earlier one
    // superseded: the tenant wants none.
    for (const auto& address : superseded_and_moving_from(made.address)) {
        actions.emplace_back(WithdrawPublicKeys{address});
        actions.emplace_back(DeleteOnion{address});
    }
    // The record forgets the address if it took it in meanwhile, and the disconnection finds no address left to clean
    // up after.
    if (view.recorded != made.address) return;
    actions.emplace_back(ForgetAddress{made.address, false});
    actions.emplace_back(WithdrawPublicKeys{made.address});
}

OnionActions OnionMachine::add_onion_dropped(const OnionRequest& asked, const OnionTenantView& view) {
    publishing_.erase(asked.request);
    return not_made(asked, view);
}

OnionActions OnionMachine::add_onion_unanswered(const OnionRequest& asked, const OnionTenantView& view, Instant now) {
    publishing_.erase(asked.request);
    ledger_.note_perhaps_made(asked.request);
    auto actions = not_made(asked, view);
    republish_after_failure(view, now, actions);
    return actions;
}

void OnionMachine::add_onion_rewritten(std::uint64_t request) {
    ledger_.note_perhaps_made(request);
}

OnionActions OnionMachine::not_made(const OnionRequest& asked, const OnionTenantView& view) {
    OnionActions actions;
    const auto kept = ledger_.note_refused(asked.request);
    actions.emplace_back(KeepOnDisk{});
    const std::string serving =
        view.live && !view.removed && !view.recorded.empty() ? onion_address_of(view.recorded) : std::string{};
    if (const auto perhaps = ledger_.remade_by(asked.request);
        perhaps && (!kept || kept->service.address != *perhaps) && *perhaps != serving) {
        actions.push_back(
            note(Level::warn,
                 "The daemon may have made the onion service {} of tenant {}, which nobody wants; deleting "
                 "it.",
                 *perhaps, asked.service.name));
        actions.emplace_back(DeleteOnion{*perhaps});
    }
    if (!kept) return actions;
    const MadeService& served = kept->service;
    if (kept->to_make_again) {
        // The move deleted the service before the daemon refused to make it elsewhere: it is made again where it was.
        actions.push_back(note(Level::info,
                               "The daemon of network {} would not move the onion service {} of tenant {}; making it "
                               "again at port {}.",
                               network_, served.address, asked.service.name, served.front_port));
        actions.emplace_back(AddOnion{served_as(asked.service, served), Asked::restoring, served.address});
        return actions;
    }
    // What decides in place of the request is the tenant's service now. An earlier answer is one that the daemon made
    // as asked; the refused request's own is a move that stays undone.
    actions.push_back(note(Level::info,
                           "The daemon of network {} refused a later onion service of tenant {}; keeping {}.", network_,
                           asked.service.name, served.address));
    actions.emplace_back(
        TakeIn{served.address, served_as(asked.service, served), kept->request, kept->request == asked.request});
    return actions;
}

OnionActions OnionMachine::deletion_answered(const std::string& address, std::uint64_t mark, std::string_view reply,
                                             Instant now) {
    OnionActions actions;
    if (is_overtaken(address, mark, actions)) return actions;
    const auto code = reply_code(reply);
    if (!code) {
        actions.push_back(note_of(reply_code_log, Level::error,
                                  "Failed to parse response code in the DEL_ONION command response: {}",
                                  redact_keys(reply.substr(0, reply.find(' ')))));
    } else if (*code != 250) {
        actions.push_back(note_of(reply_code_log, Level::error, "Got an incorrect DEL_ONION response code: {}", *code));
    }
    // 552: the daemon has no such service, unless a command written before may still make it. Refused otherwise, the
    // service is still there, to be deleted again.
    if (code == 552 && !ledger_.note_absent(address)) {
        actions.push_back(note(Level::info,
                               "The onion service {} may still be made by a command written before; it is deleted "
                               "again later.",
                               address));
        actions.emplace_back(KeepOnDisk{});
        pace_retry(address, now, actions);
        return actions;
    }
    if (code == 250 || code == 552) {
        if (code == 250) ledger_.note_gone(address);
        actions.emplace_back(KeepOnDisk{});
        if (!ledger_.holds(address)) actions.emplace_back(Withdrawn{address});
        return actions;
    }
    actions.push_back(
        note(Level::warn, "The daemon refused to delete the onion service {}; it is deleted again later.", address));
    ledger_.note_kept(address);
    actions.emplace_back(KeepOnDisk{});
    pace_retry(address, now, actions);
    return actions;
}

OnionActions OnionMachine::deletion_unanswered(const std::string& address, std::uint64_t mark, Instant now) {
    OnionActions actions;
    // A later deletion has been answered meanwhile, or is still to be.
    if (ledger_.is_gone(address) || is_overtaken(address, mark, actions)) return actions;
    actions.push_back(
        note(Level::warn, "The daemon left the deletion of the onion service {} unanswered; it is deleted again later.",
             address));
    ledger_.note_kept(address);
    pace_retry(address, now, actions);
    return actions;
}

bool OnionMachine::is_overtaken(const std::string& address, std::uint64_t mark, OnionActions& actions) const {
    if (ledger_.is_latest_deletion(address, mark)) return false;
    actions.push_back(note(
        Level::debug, "The onion service {} is to be deleted again; the answer to its later deletion tells.", address));
    return true;
}

OnionActions OnionMachine::withdrawn(const std::string& address, const OnionTenantView& view) {
    // Made again since its deletion was answered.
    // A connected tenant's users get their keys for the address that its record names, published or not.
    if (ledger_.holds(address) || (view.live && !view.removed)) return {};
    return {ForgetAddress{address}};
}

OnionActions OnionMachine::publication_unsaved(Instant now) {
    OnionActions actions;
    pace_republish(now, actions);
    return actions;
}

void OnionMachine::pace_republish(Instant now, OnionActions& actions) {
    publications_failed_ = std::min(publications_failed_ + 1, 30U);
    const Instant due = now + retry_pause(publications_failed_);
    republish_at_ = due;
    actions.push_back(note(Level::info, "The onion service of tenant {} is published again in {} s.", tenant_,
                           std::chrono::duration_cast<std::chrono::seconds>(due - now).count()));
    actions.emplace_back(RetryAt{due});
}

void OnionMachine::republish_after_failure(const OnionTenantView& view, Instant now, OnionActions& actions) {
    if (view.live && record_publishes(view) && !view.deactivated) pace_republish(now, actions);
}

bool OnionMachine::serves_as_described(const OnionTenantView& view) const {
    if (!serves_now(view, ledger_)) return false;
    // Not made by this run: as the record describes it, or the login that took it over has moved it.
    const auto served = ledger_.served_at(view.taken_in);
    if (!view.wanted || !served) return true;
    return served->ip == view.wanted->ip_address && served->port == view.wanted->port &&
           served->front_port == view.wanted->virtual_port;
}

OnionActions OnionMachine::retry_due(Instant now, const OnionTenantView& view) {
    OnionActions actions;
    if (republish_at_ && *republish_at_ <= now) {
        republish_at_.reset();
        if (!serves_as_described(view)) actions.emplace_back(Republish{});
    }
    const std::string kept = kept_address(view);
    for (auto at = retries_.begin(); at != retries_.end();) {
        if (at->second > now) {
            ++at;
            continue;
        }
        const std::string address = at->first;
        at = retries_.erase(at);
        if (!ledger_.end_retry_wait(address) || address == kept || moving_from_.contains(address)) continue;
        actions.push_back(note(Level::debug, "Sending DEL_ONION again for {} on network {}", address, network_));
        actions.emplace_back(DeleteOnion{address});
    }
    return actions;
}

OnionActions OnionMachine::adopt_left_over(const std::vector<std::string>& addresses) {
    OnionActions actions;
    // Also one that the tenant's file names: this run makes each connected tenant's service anew, and the one that a
    // connected tenant serves meanwhile is spared.
    for (const auto& address : addresses) {
        actions.push_back(note(Level::info,
                               "The daemon of network {} may hold the onion service {} of tenant {} from an "
                               "earlier run.",
                               network_, address, tenant_));
        ledger_.note_left_over(address);
        left_over_.insert(onion_address_of(address));
    }
    return actions;
}

OnionActions OnionMachine::login(const OnionTenantView& view, Instant now) {
    OnionActions actions;
    const std::string kept = kept_address(view);
    for (const auto& address : ledger_.refused_deletions()) {
        // One that a newer service supersedes goes once the users' keys have reached that one.
        if (address == kept || moving_from_.contains(address)) continue;
        // Make before break, also across a restart: the first login of a new run may come before the tenant is
        // started, and the service that the earlier run published stays until the new one exists.
        if (is_left_for(address, view)) {
            actions.push_back(note(Level::debug,
                                   "The onion service {} of tenant {} from an earlier run stays until its new one is "
                                   "made.",
                                   address, tenant_));
            pace_retry(address, now, actions);
            continue;
        }
        actions.push_back(note(Level::debug, "Sending DEL_ONION again for {} on network {}", address, network_));
        actions.emplace_back(DeleteOnion{address});
    }
    return actions;
}

bool OnionMachine::is_left_for(const std::string& address, const OnionTenantView& view) const {
    const std::string recorded{trim(view.recorded)};
    if (recorded.empty() || onion_address_of(recorded) != onion_address_of(address)) return false;
    return left_over_.contains(onion_address_of(address)) && record_publishes(view) && !view.deactivated;
}

std::optional<Instant> OnionMachine::next_retry() const {
    std::optional<Instant> next = republish_at_;
    for (const auto& due : retries_ | std::views::values) {
        if (!next || due < *next) next = due;
    }
    return next;
}

bool OnionMachine::serves(const OnionTenantView& view) {
    return view.live && !view.removed && !view.deactivated;
}

std::string OnionMachine::kept_address(const OnionTenantView& view) {
    return serves(view) ? view.recorded : std::string{};
}

void OnionMachine::pace_retry(const std::string& address, Instant now, OnionActions& actions) {
    const auto refusals = ledger_.wait_to_retry(address);
    if (!refusals) return;
    const Instant due = now + retry_pause(*refusals);
    retries_[address] = due;
    actions.emplace_back(RetryAt{due});
}

Duration OnionMachine::retry_pause(unsigned refusals) {
    Duration pause = first_retry_pause;
    for (unsigned refusal = 1; refusal < refusals && pause < longest_retry_pause; ++refusal) pause *= 2;
    return std::min(pause, longest_retry_pause);
}

void OnionTurn::release() {
    if (!machine_.operator->()) return;
    const bool spent = machine_->ledger().is_spent();
    machine_.release();
    owner_.reset();
    if (spent && book_) book_->drop_if_unawaited(network_, name_);
}

Task<OnionTurn> OnionServiceBook::take_turn(std::string network, std::string name) {
    auto& machine = this->network(network)->machines[name];
    if (!machine) machine = std::make_shared<Mutex<OnionMachine>>();
    auto held = machine;
    auto guard = co_await held->lock();
    guard->name(network, name);
    co_return OnionTurn{std::move(network), std::move(name), std::move(held), std::move(guard), this};
}

Task<std::optional<OnionTurn>> OnionServiceBook::take_kept_turn(std::string network, std::string name) {
    const auto home = networks_.find(network);
    if (home == networks_.end()) co_return std::nullopt;
    const auto found = home->second->machines.find(name);
    if (found == home->second->machines.end()) co_return std::nullopt;
    // Held while it waits, so that the turn before lets it stay.
    auto held = found->second;
    auto guard = co_await held->lock();
    co_return OnionTurn{std::move(network), std::move(name), std::move(held), std::move(guard), this};
}

void OnionServiceBook::drop_if_unawaited(const std::string& network, const std::string& name) {
    const auto home = networks_.find(network);
    if (home == networks_.end()) return;
    auto& machines = home->second->machines;
    const auto found = machines.find(name);
    // A waiter holds the machine too, and must find it where the next one looks.
    if (found != machines.end() && found->second.use_count() == 1) machines.erase(found);
}

std::vector<std::string> OnionServiceBook::tenants_of(const std::string& network) const {
    std::vector<std::string> names;
    if (const auto home = networks_.find(network); home != networks_.end()) {
        for (const auto& name : home->second->machines | std::views::keys) names.push_back(name);
    }
    return names;
}

std::shared_ptr<NetworkOnions> OnionServiceBook::network(const std::string& identifier) {
    auto& home = networks_[identifier];
    if (!home) home = std::make_shared<NetworkOnions>();
    return home;
}

void OnionServiceBook::drop_network(const std::string& identifier) {
    networks_.erase(identifier);
}

OnionServiceBook& onion_service_book() {
    static auto* const book = new OnionServiceBook;
    return *book;
}

Task<OnionTurn> take_onion_turn(std::string network, std::string name) {
    return onion_service_book().take_turn(std::move(network), std::move(name));
}

Task<std::optional<OnionTurn>> take_kept_onion_turn(std::string network, std::string name) {
    return onion_service_book().take_kept_turn(std::move(network), std::move(name));
}

namespace {

/// Tenant files may write an IPv4 address with leading zeros.
bool is_service_address(std::string_view text) {
    const auto is_octet = [](std::string_view part) {
        return !part.starts_with('+') && parse_integer<std::uint8_t>(part);
    };
    const auto parts = split(text, ".");
    return is_ip_address(text) || (parts.size() == 4 && std::ranges::all_of(parts, is_octet));
}

}  // namespace

bool record_publishes(const OnionTenantView& view) {
    if (!view.known || view.removed || view.portal || !view.wanted) return false;
    return is_service_address(view.wanted->ip_address) && view.wanted->port != 0;
}

bool published_at_login(const OnionTenantView& view) {
    return view.authenticated && record_publishes(view);
}

bool serves_now(const OnionTenantView& view, const OnionLedger& ledger) {
    return view.known && !view.removed && view.live && !view.taken_in.empty() && ledger.holds(view.taken_in);
}

std::string keys_withdrawn_at_login(const OnionTenantView& view) {
    if (!view.known || view.removed || view.authenticated || !view.wanted) return {};
    return view.taken_in;
}

}  // namespace zolvcore::network::protocol::control_commands
