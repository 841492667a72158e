#include "base/async/byte_rate.hpp"

#include <algorithm>

namespace base {

double ByteRate::left_spent(const Account& account, Instant now) const {
    const std::chrono::duration<double> elapsed = std::max(now - account.when, Duration::zero());
    const double back = static_cast<double>(per_period_) * (elapsed / period_);
    return std::max(account.spent - back, 0.0);
}

bool ByteRate::spend(std::uint64_t key, std::size_t bytes, Instant now) {
    const std::scoped_lock lock{mutex_};
    // The accounts that have everything back go, so that those of users long gone do not pile up.
    std::erase_if(accounts_,
                  [&](const auto& entry) { return entry.first != key && left_spent(entry.second, now) == 0; });

    Account& account = accounts_[key];
    const double spent = left_spent(account, now);
    account = {.spent = spent, .when = now};
    if (spent + static_cast<double>(bytes) > static_cast<double>(per_period_)) return false;
    account.spent += static_cast<double>(bytes);
    return true;
}

}  // namespace base
