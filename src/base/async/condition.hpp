// The one place where a task goes to sleep on shared state. Channels and locks are built on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/async/task.hpp"

namespace base {

/// A condition variable for tasks. Safe on any thread; it must outlive its waiters.
class Condition {
public:
    /// Calls `attempt` now and after every notification, until it returns true.
    Task<> wait_until(std::function<bool()> attempt);

    /// Wakes the waiters in the order in which they came. None of them runs inside this call.
    void notify_all();

private:
    using Wake = std::move_only_function<void()>;

    std::uint64_t notifications();
    Task<> wait_for_notification(std::uint64_t seen);
    void wake_one(std::uint64_t ticket);

    std::mutex mutex_;
    std::uint64_t notifications_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::map<std::uint64_t, Wake> waiters_;
};

}  // namespace base
