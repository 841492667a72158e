#include "base/async/byte_budget.hpp"

namespace base {

Task<ByteBudget::Charge> ByteBudget::charge(std::uint64_t key, std::size_t bytes) {
    auto account = this->account(key);
    co_await account->changed.wait_until([&] {
        const std::lock_guard lock{account->mutex};
        if (account->held > 0 && account->held + bytes > per_key_) return false;
        account->held += bytes;
        return true;
    });
    co_return hold(std::move(account), bytes);
}

ByteBudget::Charge ByteBudget::force(std::uint64_t key, std::size_t bytes) {
    auto account = this->account(key);
    {
        const std::lock_guard lock{account->mutex};
        account->held += bytes;
    }
    return hold(std::move(account), bytes);
}

std::size_t ByteBudget::held(std::uint64_t key) {
    const auto account = this->account(key);
    const std::lock_guard lock{account->mutex};
    return account->held;
}

std::shared_ptr<ByteBudget::Account> ByteBudget::account(std::uint64_t key) {
    const std::lock_guard lock{mutex_};
    std::erase_if(accounts_, [](const auto& entry) { return entry.second.expired(); });
    auto& known = accounts_[key];
    auto account = known.lock();
    if (!account) known = account = std::make_shared<Account>();
    return account;
}

ByteBudget::Charge ByteBudget::hold(std::shared_ptr<Account> account, std::size_t bytes) {
    Account* const held = account.get();
    return Charge{std::shared_ptr<void>(held, [account = std::move(account), bytes](void*) {
        {
            const std::lock_guard lock{account->mutex};
            account->held -= bytes;
        }
        account->changed.notify_all();
    })};
}

}  // namespace base
