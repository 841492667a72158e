// How many bytes a server may hold at once for each key, such as the OS user behind its clients, whichever of them the
// bytes are held for. A charge that does not fit waits until enough of the key's earlier charges are given back; the
// charges of one key never wait for those of another. A key costs nothing once it holds and awaits nothing. Safe on any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/async/condition.hpp"
#include "base/async/turns.hpp"

namespace base {

class ByteBudget {
public:
    /// Gives its bytes back when the last copy goes.
    using Charge = Turns::Turn;

    explicit ByteBudget(std::size_t per_key) : per_key_(per_key) {}

    /// Waits until `bytes` fit beside what the key holds, or the key holds nothing: a charge larger than the whole
    /// budget goes alone. Waiters of a key are let in in the order in which they came, as far as each fits.
    Task<Charge> charge(std::uint64_t key, std::size_t bytes);
    /// At once, even past the budget: for what something else bounds already, and which must not wait for what may be
    /// waiting for it. Later charges of the key wait for it like any other.
    Charge force(std::uint64_t key, std::size_t bytes);

    /// What the key holds now.
    std::size_t held(std::uint64_t key);
    std::size_t per_key() const { return per_key_; }

private:
    struct Account {
        std::mutex mutex;
        std::size_t held = 0;
        Condition changed;
    };

    std::shared_ptr<Account> account(std::uint64_t key);
    static Charge hold(std::shared_ptr<Account> account, std::size_t bytes);

    const std::size_t per_key_;
    std::mutex mutex_;
    /// Alive while the key holds or waits for a charge.
    std::map<std::uint64_t, std::weak_ptr<Account>> accounts_;
};

}  // namespace base
