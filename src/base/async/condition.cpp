/*
 * Puts a task to sleep until its attempt succeeds. A waiter reads the notification count, runs the
 * attempt and, if that fails, queues a wake-up under a fresh ticket. A notification or a
 * cancellation takes the wake-up out of the map and calls it outside the lock.
 */
#include "base/async/condition.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

namespace asio = boost::asio;

Task<> Condition::wait_until(std::function<bool()> attempt) {
    // Counted before the attempt, so that a change made by another thread just after it is not slept through.
    for (auto seen = notifications(); !attempt(); seen = notifications()) {
        co_await wait_for_notification(seen);
        // A cancelled waiter wakes just as a notified one does, without an error, so cancellation
        // has to be looked for here.
        co_await stop_if_cancelled();
    }
}

void Condition::notify_all() {
    std::unique_lock lock{mutex_};
    ++notifications_;
    auto woken = std::exchange(waiters_, {});
    lock.unlock();
    for (auto& [ticket, wake] : woken) wake();
}

std::uint64_t Condition::notifications() {
    const std::lock_guard lock{mutex_};
    return notifications_;
}

Task<> Condition::wait_for_notification(std::uint64_t seen) {
    const auto enqueue = [this, seen](auto resume) {
        const std::lock_guard lock{mutex_};
        // If `seen` is 4 and a notification since then has made the count 5, the task goes round
        // again instead of sleeping.
        if (notifications_ != seen) return asio::post(std::move(resume));

        const std::uint64_t ticket = next_ticket_++;
        if (auto slot = asio::get_associated_cancellation_slot(resume); slot.is_connected()) {
            slot.assign([this, ticket](asio::cancellation_type) { wake_one(ticket); });
        }
        waiters_.emplace(ticket, [resume = std::move(resume)]() mutable { asio::post(std::move(resume)); });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(enqueue, asio::use_awaitable);
}

void Condition::wake_one(std::uint64_t ticket) {
    std::unique_lock lock{mutex_};
    // Whichever takes the entry out first, this or `notify_all`, wakes the waiter, so it is
    // resumed only once.
    auto waiter = waiters_.extract(ticket);
    lock.unlock();
    if (waiter) waiter.mapped()();
}

}  // namespace base
