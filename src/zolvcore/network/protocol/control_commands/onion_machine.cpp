#include "zolvcore/network/protocol/control_commands/onion_machine.hpp"

#include <algorithm>
#include <ranges>

#include "base/text.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

using logging::Level;

template <class... Arguments>
OnionNote note(Level level, fmt::format_string<Arguments...> format, Arguments&&... arguments) {
    return {level, fmt::format(format, std::forward<Arguments>(arguments)...)};
}

/// The reply's code: every line of a reply shares it, so a reply with lines before its last reads as its last.
std::optional<int> reply_code(std::string_view reply) {
    return parse_integer<int>(reply.substr(0, 3));
}

}  // namespace

void OnionMachine::name(std::string network, std::string tenant) {
    network_ = std::move(network);
    tenant_ = std::move(tenant);
}

OnionActions OnionMachine::deletion_answered(const std::string& address, std::string_view reply, Instant now) {
    OnionActions actions;
    const auto code = reply_code(reply);
    if (!code) {
        actions.push_back(note(Level::error, "Failed to parse response code in the DEL_ONION command response: {}",
                               reply.substr(0, reply.find(' '))));
    } else if (*code != 250) {
        actions.push_back(note(Level::error, "Got an incorrect DEL_ONION response code: {}", *code));
    }
    // 552: the daemon has no such service. Refused otherwise, the service is still there, to be deleted again.
    if (code == 250 || code == 552) {
        ledger_.note_gone(address);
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

OnionActions OnionMachine::deletion_unanswered(const std::string& address, Instant now) {
    OnionActions actions;
    // A later deletion has been answered meanwhile.
    if (ledger_.is_gone(address)) return actions;
    actions.push_back(note(Level::warn,
                           "The daemon left the deletion of the onion service {} unanswered; it is deleted again later.",
                           address));
    ledger_.note_kept(address);
    pace_retry(address, now, actions);
    return actions;
}

OnionActions OnionMachine::withdrawn(const std::string& address, const OnionTenantView& view) {
    // Made again since its deletion was answered.
    // A connected tenant's users get their keys for the address that its record names, published or not.
    if (ledger_.holds(address) || (view.live && !view.removed)) return {};
    return {ForgetAddress{address}};
}

OnionActions OnionMachine::retry_due(Instant now, const OnionTenantView& view) {
    OnionActions actions;
    const std::string kept = kept_address(view);
    for (auto at = retries_.begin(); at != retries_.end();) {
        if (at->second > now) {
            ++at;
            continue;
        }
        const std::string address = at->first;
        at = retries_.erase(at);
        if (!ledger_.end_retry_wait(address) || address == kept) continue;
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
        actions.push_back(note(Level::info, "The daemon of network {} may hold the onion service {} of tenant {} from an "
                                            "earlier run.",
                               network_, address, tenant_));
        ledger_.note_kept(address);
    }
    return actions;
}

OnionActions OnionMachine::login(const OnionTenantView& view) {
    OnionActions actions;
    const std::string kept = kept_address(view);
    for (const auto& address : ledger_.refused_deletions()) {
        if (address == kept) continue;
        actions.push_back(note(Level::debug, "Sending DEL_ONION again for {} on network {}", address, network_));
        actions.emplace_back(DeleteOnion{address});
    }
    return actions;
}

std::optional<Instant> OnionMachine::next_retry() const {
    if (retries_.empty()) return std::nullopt;
    return std::ranges::min(retries_ | std::views::values);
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
    if (spent && book_) book_->drop_if_unawaited(network_, name_);
}

Task<OnionTurn> OnionServiceBook::take_turn(std::string network, std::string name) {
    auto& machine = machines_[{network, name}];
    if (!machine) machine = std::make_shared<Mutex<OnionMachine>>();
    const auto held = machine;
    auto guard = co_await held->lock();
    guard->name(network, name);
    co_return OnionTurn{std::move(network), std::move(name), std::move(guard), this};
}

void OnionServiceBook::drop_if_unawaited(const std::string& network, const std::string& name) {
    const auto found = machines_.find({network, name});
    // A waiter holds the machine too, and must find it where the next one looks.
    if (found != machines_.end() && found->second.use_count() == 1) machines_.erase(found);
}

std::vector<std::string> OnionServiceBook::tenants_of(const std::string& network) const {
    std::vector<std::string> names;
    for (const auto& [key, machine] : machines_) {
        if (key.first == network) names.push_back(key.second);
    }
    return names;
}

OnionServiceBook& onion_service_book() {
    static auto* const book = new OnionServiceBook;
    return *book;
}

Task<OnionTurn> take_onion_turn(std::string network, std::string name) {
    return onion_service_book().take_turn(std::move(network), std::move(name));
}

}  // namespace zolvcore::network::protocol::control_commands
