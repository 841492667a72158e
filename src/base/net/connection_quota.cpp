#include "base/net/connection_quota.hpp"

#include <algorithm>

#include "base/async/race.hpp"

namespace base {

std::optional<ConnectionQuota::Place> ConnectionQuota::enter(const User& user) {
    Entries& entries = state_->users[user];
    if (entries.size() >= state_->per_user) {
        // One that is only closing has done with its place already.
        auto displaced = std::ranges::find_if(entries, [](const auto& entry) { return entry->lingering; });
        if (displaced == entries.end()) {
            displaced = std::ranges::find_if(entries, [](const auto& entry) { return !entry->admitted; });
        }
        if (displaced == entries.end()) return std::nullopt;
        (*displaced)->displaced = true;
        (*displaced)->changed.notify_all();
        entries.erase(displaced);
    }
    entries.push_back(std::make_shared<Entry>());
    return Place{state_, user, entries.back()};
}

ConnectionQuota::Place& ConnectionQuota::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        leave();
        state_ = std::move(other.state_);
        user_ = other.user_;
        entry_ = std::move(other.entry_);
    }
    return *this;
}

Task<> ConnectionQuota::Place::dismissal(Instant deadline) const {
    co_await race(entry_->changed.wait_until([entry = entry_] { return entry->displaced; }), sleep_until(deadline));
}

Task<> ConnectionQuota::Place::displacement() const {
    co_await entry_->changed.wait_until([entry = entry_] { return entry->displaced; });
}

void ConnectionQuota::Place::leave() {
    if (!state_ || entry_->displaced) return;
    const auto entries = state_->users.find(user_);
    std::erase(entries->second, entry_);
    if (entries->second.empty()) state_->users.erase(entries);
    state_.reset();
}

}  // namespace base
