#include "base/net/connection_quota.hpp"

#include <algorithm>

#include "base/async/race.hpp"

namespace base {

std::optional<ConnectionQuota::Place> ConnectionQuota::enter(const User& user, std::shared_ptr<void> held) {
    const std::lock_guard lock{state_->mutex};
    Entries& entries = state_->users[user];
    if (entries.size() >= state_->per_user) {
        // One that is only closing has done with its place already.
        auto displaced = std::ranges::find_if(entries, [](const auto& entry) { return entry->lingering; });
        if (displaced == entries.end()) {
            displaced = std::ranges::find_if(entries, [](const auto& entry) { return !entry->admitted; });
        }
        if (displaced == entries.end()) return std::nullopt;
        (*displaced)->displaced = true;
        (*displaced)->kept = std::move(held);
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

bool ConnectionQuota::Place::admit() {
    const std::lock_guard lock{state_->mutex};
    if (entry_->displaced) return false;
    entry_->admitted = true;
    return true;
}

void ConnectionQuota::Place::linger() {
    const std::lock_guard lock{state_->mutex};
    entry_->lingering = true;
}

bool ConnectionQuota::Place::is_displaced() const {
    const std::lock_guard lock{state_->mutex};
    return entry_->displaced;
}

Task<> ConnectionQuota::Place::dismissal(Instant deadline) const {
    co_await race(displacement(), sleep_until(deadline));
}

Task<> ConnectionQuota::Place::displacement() const {
    co_await entry_->changed.wait_until([state = state_, entry = entry_] {
        const std::lock_guard lock{state->mutex};
        return entry->displaced;
    });
}

void ConnectionQuota::Place::leave() {
    if (!state_) return;
    const auto state = std::exchange(state_, nullptr);
    // Given back outside the lock.
    std::shared_ptr<void> kept;
    const std::lock_guard lock{state->mutex};
    if (entry_->displaced) {
        kept = std::move(entry_->kept);
        return;
    }
    const auto entries = state->users.find(user_);
    std::erase(entries->second, entry_);
    if (entries->second.empty()) state->users.erase(entries);
}

}  // namespace base
