// How many bytes each key may spend over time, such as what the lingering clients of one OS user make a server read and
// throw away: so many at once, given back at so many a period. The spending of one key never touches another's. A key
// costs nothing once it has all its bytes back. Safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "base/async/task.hpp"

namespace base {

class ByteRate {
public:
    /// `per_period` bytes at once, and again after each `period`.
    ByteRate(std::size_t per_period, Duration period) : per_period_(per_period), period_(period) {}

    /// Whether the key may spend `bytes` now; if so, they are spent. Never partly.
    bool spend(std::uint64_t key, std::size_t bytes, Instant now = Clock::now());

private:
    struct Account {
        /// What the key had spent, net of what came back, at `when`.
        double spent = 0;
        Instant when;
    };

    /// What has come back of what was spent by `now`.
    double left_spent(const Account& account, Instant now) const;

    const std::size_t per_period_;
    const Duration period_;
    std::mutex mutex_;
    /// Only the keys that have yet to get everything back.
    std::map<std::uint64_t, Account> accounts_;
};

}  // namespace base
