#include "zolvcore/network/protocol/control_commands/onion_ledger.hpp"

#include <algorithm>

namespace zolvcore::network::protocol::control_commands {
namespace {

/// Each publication makes a new address, so the deleted ones would pile up over reconnections.
constexpr std::size_t kept_deleted_addresses = 16;
/// Held ones are few unless the daemon refuses every deletion; past this the oldest are given up.
constexpr std::size_t kept_addresses = 64;
/// Requests still open: those in the queue, which is bounded, and a few whose answer was lost.
constexpr std::size_t kept_requests = 64;

}  // namespace

std::uint64_t OnionLedger::next_request() {
    open_[++requests_] = {};
    while (open_.size() > kept_requests) open_.erase(open_.begin());
    return requests_;
}

void OnionLedger::withdraw_request() {
    open_.erase(requests_);
    --requests_;
}

void OnionLedger::note_remade(const std::string& address, std::uint64_t request) {
    Address& known = entry(address);
    known.made = std::max(known.made, request);
}

void OnionLedger::note_deleted(const std::string& address) {
    entry(address).deleted = requests_;
    forget_oldest();
}

Verdict OnionLedger::note_made(std::uint64_t request, MadeService service) {
    note_remade(service.address, request);
    if (request <= settled_) return Verdict::outdated;
    open_[request] = {Request::State::made, std::move(service)};
    return later_all_refused(request) ? Verdict::decides : Verdict::waits;
}

std::optional<std::pair<std::uint64_t, MadeService>> OnionLedger::note_refused(std::uint64_t request) {
    for (auto& [address, known] : addresses_) {
        if (known.made == request) known.made = 0;
    }
    if (request <= settled_) return std::nullopt;
    open_[request].state = Request::State::refused;
    // The newest answer that waited for this one, if every request after it is refused now.
    for (auto at = open_.rbegin(); at != open_.rend(); ++at) {
        const auto& [number, earlier] = *at;
        if (number >= request || earlier.state != Request::State::made) continue;
        if (!holds(earlier.service.address) || !later_all_refused(number)) return std::nullopt;
        return std::pair{number, earlier.service};
    }
    return std::nullopt;
}

void OnionLedger::note_gone(const std::string& address) {
    if (const auto found = addresses_.find(address); found != addresses_.end()) found->second.refused_deletion = false;
}

void OnionLedger::note_kept(const std::string& address) {
    Address& known = entry(address);
    known.deleted.reset();
    known.refused_deletion = true;
}

void OnionLedger::settle() {
    settled_ = requests_;
    open_.clear();
}

bool OnionLedger::holds(const std::string& address) const {
    const auto found = addresses_.find(address);
    return found == addresses_.end() || held(found->second);
}

std::vector<std::string> OnionLedger::superseded_by(const std::string& address) const {
    std::vector<std::string> superseded = refused_deletions();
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

std::vector<std::string> OnionLedger::refused_deletions() const {
    std::vector<std::string> refused;
    for (const auto& [address, known] : addresses_) {
        if (known.refused_deletion && held(known)) refused.push_back(address);
    }
    return refused;
}

bool OnionLedger::held(const Address& address) const {
    return !address.deleted || address.made > *address.deleted;
}

bool OnionLedger::later_all_refused(std::uint64_t request) const {
    for (std::uint64_t later = request + 1; later <= requests_; ++later) {
        const auto found = open_.find(later);
        if (found == open_.end() || found->second.state != Request::State::refused) return false;
    }
    return true;
}

OnionLedger::Address& OnionLedger::entry(const std::string& address) {
    return addresses_[address];
}

void OnionLedger::forget_oldest() {
    while (addresses_.size() > kept_deleted_addresses) {
        auto oldest = addresses_.end();
        for (auto at = addresses_.begin(); at != addresses_.end(); ++at) {
            if (held(at->second)) continue;
            if (oldest == addresses_.end() || *at->second.deleted < *oldest->second.deleted) oldest = at;
        }
        if (oldest == addresses_.end()) break;
        addresses_.erase(oldest);
    }
    while (addresses_.size() > kept_addresses) addresses_.erase(addresses_.begin());
}

Task<OnionTurn> OnionServiceBook::take_turn(std::string network, std::string name) {
    auto& ledger = ledgers_[{network, name}];
    if (!ledger) ledger = std::make_shared<Mutex<OnionLedger>>();
    const auto held = ledger;
    co_return OnionTurn{std::move(network), std::move(name), co_await held->lock()};
}

std::vector<std::string> OnionServiceBook::tenants_of(const std::string& network) const {
    std::vector<std::string> names;
    for (const auto& [key, ledger] : ledgers_) {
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
