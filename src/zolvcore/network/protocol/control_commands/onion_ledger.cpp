#include "zolvcore/network/protocol/control_commands/onion_ledger.hpp"

#include <algorithm>
#include <ranges>

namespace zolvcore::network::protocol::control_commands {
namespace {

/// Each publication makes a new address, so the deleted ones would pile up over reconnections. Only those whose
/// deletion the daemon has answered are given up: the others it may still hold.
constexpr std::ptrdiff_t kept_deleted_addresses = 16;
/// Requests still open: those in the queue, which is bounded, and a few whose answer was lost.
constexpr std::size_t kept_requests = 64;

}  // namespace

std::uint64_t OnionLedger::next_request() {
    open_[++requests_] = {};
    while (open_.size() > kept_requests) {
        perhaps_made_.erase(open_.begin()->first);
        open_.erase(open_.begin());
    }
    return requests_;
}

void OnionLedger::withdraw_request() {
    open_.erase(requests_);
    --requests_;
}

void OnionLedger::note_remade(const std::string& address, std::uint64_t request) {
    Address& known = entry(address);
    known.made = std::max(known.made, request);
    known.gone = false;
}

void OnionLedger::note_not_made_at(const std::string& address, std::uint64_t request) {
    const auto found = addresses_.find(address);
    if (found == addresses_.end() || found->second.made != request) return;
    found->second.made = 0;
    if (is_unmade(found->second)) addresses_.erase(found);
}

void OnionLedger::note_restoring(const std::string& address, std::uint64_t request) {
    note_remade(address, request);
    entry(address).restoring = request;
}

void OnionLedger::note_deleted(const std::string& address) {
    Address& known = entry(address);
    known.deleted = requests_;
    known.gone = false;
}

Verdict OnionLedger::note_made(std::uint64_t request, MadeService service) {
    note_remade(service.address, request);
    Address& known = entry(service.address);
    // Made again, it is no longer one whose deletion is to be asked for again, and a 552 for its next deletion starts
    // a pause of its own.
    known.refusals = 0;
    known.perhaps = false;
    known.absent = false;
    known.served = service;
    if (request <= settled_) return Verdict::outdated;
    if (!later_all_refused(request)) {
        open_[request] = {Request::State::made, std::move(service)};
        return Verdict::waits;
    }
    decided_ = service.address;
    open_[request] = {Request::State::made, std::move(service)};
    return Verdict::decides;
}

std::optional<Fallback> OnionLedger::note_refused(std::uint64_t request) {
    // The daemon may have carried out a write whose answer was lost: what that made stays held, to be deleted.
    const bool perhaps = perhaps_made_.contains(request);
    Address* moved = nullptr;
    for (auto at = addresses_.begin(); at != addresses_.end();) {
        Address& known = at->second;
        if (known.made != request) {
            ++at;
        } else if (perhaps) {
            known.perhaps = true;
            known.late = true;
            ++at;
        } else if (known.made = 0; is_unmade(known)) {
            at = addresses_.erase(at);
        } else {
            moved = &known;
            ++at;
        }
    }
    if (request <= settled_) return std::nullopt;
    open_[request].state = Request::State::refused;
    // The newest answer that waited for this one and that the daemon still holds, if every request after it is refused
    // now or made a service deleted since.
    for (const auto& [number, earlier] : std::views::reverse(open_)) {
        if (number >= request || earlier.state != Request::State::made || !holds(earlier.service.address)) continue;
        if (!later_all_refused(number)) return std::nullopt;
        return Fallback{number, earlier.service};
    }
    // A move refused: the service stays where the daemon served it, or is made there again if the move deleted it.
    if (!moved || !moved->served || moved->served->address != decided_ || moved->restoring == request ||
        !later_all_refused(request)) {
        return std::nullopt;
    }
    // Deleted again since the move was asked for: withdrawn.
    if (moved->deleted && *moved->deleted >= request) return std::nullopt;
    return Fallback{request, *moved->served, !held(*moved)};
}

void OnionLedger::note_gone(const std::string& address) {
    const auto found = addresses_.find(address);
    if (found == addresses_.end()) return;
    found->second.refusals = 0;
    found->second.perhaps = false;
    found->second.late = found->second.absent = false;
    found->second.gone = true;
    forget_oldest();
}

void OnionLedger::note_left_over(const std::string& address) {
    note_kept(address);
    entry(address).late = true;
}

bool OnionLedger::note_absent(const std::string& address) {
    const auto found = addresses_.find(address);
    if (found == addresses_.end() || !found->second.late) {
        note_gone(address);
        return true;
    }
    // A daemon may carry out a command that came just before its connection closed, after the answers on the next one:
    // held until the first pause from the first such answer is over, whatever is answered meanwhile. One that nothing
    // is to ask for again waits a pause of its own.
    Address& known = found->second;
    if (!known.absent || known.refusals == 0) {
        known.absent = true;
        known.refusals = 1;
        known.retry_waiting = false;
    }
    known.deleted.reset();
    known.gone = false;
    return false;
}

void OnionLedger::note_kept(const std::string& address) {
    Address& known = entry(address);
    known.deleted.reset();
    known.refusals = std::min(known.refusals + 1, 30U);
    known.gone = false;
}

std::optional<unsigned> OnionLedger::wait_to_retry(const std::string& address) {
    const auto found = addresses_.find(address);
    if (found == addresses_.end()) return std::nullopt;
    Address& known = found->second;
    if (known.refusals == 0 || !held(known) || known.retry_waiting) return std::nullopt;
    known.retry_waiting = true;
    return known.refusals;
}

bool OnionLedger::end_retry_wait(const std::string& address) {
    const auto found = addresses_.find(address);
    if (found == addresses_.end()) return false;
    Address& known = found->second;
    known.retry_waiting = false;
    // The pause after an answer that the daemon has no such service is over: the next such answer is believed.
    if (known.absent) known.late = known.absent = false;
    return known.refusals > 0 && held(known);
}

bool OnionLedger::is_spent() const {
    const auto pending = [](const auto& open) { return open.second.state == Request::State::pending; };
    return removed_ && std::ranges::none_of(open_, pending) &&
           std::ranges::all_of(addresses_, [this](const auto& known) { return is_settled(known.second); });
}

void OnionLedger::settle() {
    settled_ = requests_;
    open_.clear();
    perhaps_made_.clear();
}

bool OnionLedger::holds(const std::string& address) const {
    const auto found = addresses_.find(address);
    return found == addresses_.end() || held(found->second);
}

std::vector<std::string> OnionLedger::superseded_by(const std::string& address) const {
    std::vector<std::string> superseded = refused_deletions();
    for (const auto& [known_address, known] : addresses_) {
        if (known.perhaps && held(known)) superseded.push_back(known_address);
    }
    for (const auto& [number, request] : open_) {
        if (request.state == Request::State::made && holds(request.service.address)) {
            superseded.push_back(request.service.address);
        }
    }
    std::erase(superseded, address);
    std::ranges::sort(superseded);
    superseded.erase(std::ranges::unique(superseded).begin(), superseded.end());
    return superseded;
}

std::vector<std::string> OnionLedger::may_hold() const {
    std::vector<std::string> held;
    for (const auto& [address, known] : addresses_) {
        if (!is_settled(known)) held.push_back(address);
    }
    return held;
}

std::vector<std::string> OnionLedger::refused_deletions() const {
    std::vector<std::string> refused;
    for (const auto& [address, known] : addresses_) {
        // Deleted again before a request still unanswered makes it anew: deleting it once more would undo that.
        const bool remade_since = known.deleted && known.made > *known.deleted && open_.contains(known.made);
        if (known.refusals > 0 && held(known) && !remade_since) refused.push_back(address);
    }
    return refused;
}

void OnionLedger::note_perhaps_made(std::uint64_t request) {
    if (open_.contains(request)) perhaps_made_.insert(request);
}

std::optional<std::string> OnionLedger::remade_by(std::uint64_t request) const {
    for (const auto& [address, known] : addresses_) {
        if (known.made == request) return address;
    }
    return std::nullopt;
}

std::optional<MadeService> OnionLedger::served_at(const std::string& address) const {
    const auto found = addresses_.find(address);
    if (found == addresses_.end()) return std::nullopt;
    return found->second.served;
}

std::optional<std::string> OnionLedger::made_with(const std::string& key) const {
    for (const auto& [address, known] : addresses_) {
        if (known.served && known.served->key == key) return address;
    }
    return std::nullopt;
}

bool OnionLedger::is_latest_deletion(const std::string& address, std::uint64_t mark) const {
    const auto found = addresses_.find(address);
    return found == addresses_.end() || !found->second.deleted || *found->second.deleted <= mark;
}

bool OnionLedger::is_gone(const std::string& address) const {
    const auto found = addresses_.find(address);
    return found != addresses_.end() && is_settled(found->second);
}

bool OnionLedger::is_settled(const Address& address) const {
    return address.gone && !held(address);
}

bool OnionLedger::is_unmade(const Address& address) {
    return address.made == 0 && !address.served && !address.deleted && address.refusals == 0 && !address.perhaps;
}

bool OnionLedger::held(const Address& address) const {
    return !address.deleted || address.made > *address.deleted;
}

bool OnionLedger::later_all_refused(std::uint64_t request) const {
    for (std::uint64_t later = request + 1; later <= requests_; ++later) {
        const auto found = open_.find(later);
        if (found == open_.end()) return false;
        // A service deleted since its answer came can decide nothing either.
        const auto& [state, service] = found->second;
        if (state != Request::State::refused && (state != Request::State::made || holds(service.address))) return false;
    }
    return true;
}

OnionLedger::Address& OnionLedger::entry(const std::string& address) {
    return addresses_[address];
}

void OnionLedger::forget_oldest() {
    const auto settled = [this](const auto& known) { return is_settled(known.second); };
    for (auto count = std::ranges::count_if(addresses_, settled); count > kept_deleted_addresses; --count) {
        auto oldest = addresses_.end();
        for (auto at = addresses_.begin(); at != addresses_.end(); ++at) {
            if (!settled(*at)) continue;
            if (oldest == addresses_.end() || *at->second.deleted < *oldest->second.deleted) oldest = at;
        }
        addresses_.erase(oldest);
    }
}

}  // namespace zolvcore::network::protocol::control_commands
