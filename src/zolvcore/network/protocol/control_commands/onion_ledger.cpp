#include "zolvcore/network/protocol/control_commands/onion_ledger.hpp"

#include <algorithm>

namespace zolvcore::network::protocol::control_commands {
namespace {

/// Each publication makes a new address, so the deleted ones would pile up over reconnections.
constexpr std::size_t kept_addresses = 16;

}  // namespace

void OnionLedger::note_made(const std::string& address, std::uint64_t request) {
    Entry& entry = addresses_[address];
    entry.made = std::max(entry.made, request);
}

void OnionLedger::note_refused(std::uint64_t request) {
    for (auto& [address, entry] : addresses_) {
        if (entry.made == request) entry.made = 0;
    }
}

void OnionLedger::note_kept(const std::string& address) {
    if (const auto found = addresses_.find(address); found != addresses_.end()) found->second.deleted.reset();
}

void OnionLedger::note_deleted(const std::string& address) {
    addresses_[address].deleted = requests_;
    while (addresses_.size() > kept_addresses) forget_oldest_deleted();
}

bool OnionLedger::holds(const std::string& address) const {
    const auto found = addresses_.find(address);
    if (found == addresses_.end() || !found->second.deleted) return true;
    return found->second.made > *found->second.deleted;
}

void OnionLedger::forget_oldest_deleted() {
    auto oldest = addresses_.end();
    for (auto at = addresses_.begin(); at != addresses_.end(); ++at) {
        const auto& deleted = at->second.deleted;
        if (deleted && (oldest == addresses_.end() || *deleted < *oldest->second.deleted)) oldest = at;
    }
    // Only addresses that are held remain, and those are never many.
    addresses_.erase(oldest == addresses_.end() ? addresses_.begin() : oldest);
}

Task<OnionTurn> OnionServiceBook::take_turn(std::string network, std::string name) {
    auto& ledger = ledgers_[{network, name}];
    if (!ledger) ledger = std::make_shared<Mutex<OnionLedger>>();
    const auto held = ledger;
    co_return OnionTurn{std::move(network), std::move(name), co_await held->lock()};
}

OnionServiceBook& onion_service_book() {
    static auto* const book = new OnionServiceBook;
    return *book;
}

Task<OnionTurn> take_onion_turn(std::string network, std::string name) {
    return onion_service_book().take_turn(std::move(network), std::move(name));
}

}  // namespace zolvcore::network::protocol::control_commands
