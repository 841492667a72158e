/*
 * Decides who holds a lock by keeping its claims, held and awaited, in one list. A task appends
 * its claim, tries it at once, and tries again after a claim leaves or is downgraded, until
 * `try_grant` lets it through. The `Place` owns the claim, so a task cancelled while it waits
 * takes its claim out of the list as its frame goes.
 */
#include "base/async/lock.hpp"

#include <algorithm>

#include "base/async/race.hpp"
#include "base/result.hpp"

namespace base {
namespace detail {
namespace {

#ifdef NDEBUG
constexpr bool reports_deadlocks = false;
#else
constexpr bool reports_deadlocks = true;
#endif

}  // namespace

Task<LockQueue::Place> LockQueue::acquire(std::shared_ptr<LockQueue> queue, Mode mode, Where where) {
    Place place{queue, mode, where};
    const auto granted = [&] { return queue->try_grant(place.claim_); };
    if (granted()) co_return place;

    if constexpr (reports_deadlocks) {
        co_await race(queue->changed_.wait_until(granted), queue->report_deadlock_later());
    } else {
        co_await queue->changed_.wait_until(granted);
    }
    co_return place;
}

bool LockQueue::try_grant(Claims::iterator claim) {
    const std::lock_guard lock{mutex_};
    // A writer is granted only at the front, and stays there until it leaves.
    const bool being_written = claims_.front().granted && claims_.front().mode == Mode::write;
    // With a granted reader, a waiting writer and a new reader in the list, the new reader gets in
    // past the writer. When the first reader leaves, the writer is at the front but still waits
    // for the second.
    claim->granted = claim->mode == Mode::read
                         ? !being_written
                         : claim == claims_.begin() && std::ranges::none_of(claims_, &Claim::granted);
    return claim->granted;
}

Task<> LockQueue::report_deadlock_later() {
    co_await sleep_for(patience_);
    const std::lock_guard lock{mutex_};
    std::string report = "deadlock";
    for (const Claim& claim : claims_) {
        report +=
            fmt::format("\n  {} for {} at {}:{}", claim.granted ? "held" : "awaited",
                        claim.mode == Mode::read ? "reading" : "writing", claim.where.file_name(), claim.where.line());
    }
    panic(report);
}

LockQueue::Place::Place(std::shared_ptr<LockQueue> queue, Mode mode, Where where) : queue_(std::move(queue)) {
    const std::lock_guard lock{queue_->mutex_};
    // A list keeps this iterator valid while other claims come and go.
    claim_ = queue_->claims_.insert(queue_->claims_.end(), {mode, where});
}

LockQueue::Place& LockQueue::Place::operator=(Place&& other) noexcept {
    leave();
    queue_ = std::move(other.queue_);
    claim_ = other.claim_;
    return *this;
}

void LockQueue::Place::leave() {
    // Emptying `queue_` first makes a second call do nothing, and the local pointer keeps the
    // queue alive through the notification.
    const auto queue = std::exchange(queue_, nullptr);
    if (!queue) return;
    std::unique_lock lock{queue->mutex_};
    queue->claims_.erase(claim_);
    lock.unlock();
    queue->changed_.notify_all();
}

void LockQueue::Place::downgrade() {
    std::unique_lock lock{queue_->mutex_};
    // The claim stays granted and in the list, so waiting readers get in but no writer does.
    claim_->mode = Mode::read;
    lock.unlock();
    queue_->changed_.notify_all();
}

}  // namespace detail

Task<Turn> KeyedMutex::lock(const std::string& key, Where where) {
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    auto lock = locks_[key].lock();
    if (!lock) locks_[key] = lock = std::make_shared<RwLock<std::monostate>>(Duration::max());
    return acquire_write_owned(std::move(lock), where);
}

}  // namespace base
