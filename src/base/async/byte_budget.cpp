#include "base/async/byte_budget.hpp"

#include <algorithm>

#include "base/async/heap_trimmer.hpp"
#include "base/async/runtime.hpp"
#include "base/at_end.hpp"

namespace base {

Task<> ByteBudget::Yielding::told_to_give_way() const {
    return notice_->changed.wait_until([notice = notice_] {
        const std::lock_guard lock{notice->mutex};
        return notice->told;
    });
}

Task<ByteBudget::Charge> ByteBudget::charge(std::uint64_t key, std::size_t bytes) {
    auto account = this->account(key);
    const auto fits = [&] { return account->held == 0 || account->held + bytes <= per_key_; };
    bool waits = false;
    // By reference to the account itself: the pointer goes to the charge at the end.
    const AtEnd done_waiting{[&waits, &counted = *account] {
        if (!waits) return;
        const std::lock_guard lock{counted.mutex};
        --counted.waiters;
    }};
    {
        const std::lock_guard lock{account->mutex};
        if (!fits()) {
            waits = true;
            // One nudger for all the waiters of the key, for as long as any waits.
            if (account->waiters++ == 0 && !std::exchange(account->nudged, true)) {
                spawn(make_strand(), nudge(account, look_interval()));
            }
        }
    }
    co_await account->changed.wait_until([&] {
        const std::lock_guard lock{account->mutex};
        if (!fits()) {
            make_way(*account);
            return false;
        }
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

ByteBudget::Yielding ByteBudget::force(std::uint64_t key, std::size_t bytes, Taken taken) {
    auto account = this->account(key);
    auto notice = std::make_shared<Yielding::Notice>();
    std::uint64_t id = 0;
    const std::uint64_t start = taken();
    {
        const std::lock_guard lock{account->mutex};
        account->held += bytes;
        id = ++account->last_yielder;
        account->yielders.emplace(id, Yielder{std::move(taken), notice, ProgressClock{stalled_, Clock::now(), start}});
    }
    return Yielding{hold(std::move(account), bytes, id), std::move(notice)};
}

std::size_t ByteBudget::held(std::uint64_t key) {
    const auto account = this->account(key);
    const std::lock_guard lock{account->mutex};
    return account->held;
}

void ByteBudget::make_way(Account& account) {
    const Instant now = Clock::now();
    if (now < account.next_look) return;
    account.next_look = now + look_interval();
    // One at a time: one that was told holds its room only until its cut.
    if (std::ranges::any_of(account.yielders, [](const auto& entry) { return entry.second.notice->told; })) return;
    Yielder* least = nullptr;
    std::uint64_t least_taken = 0;
    for (auto& [id, yielder] : account.yielders) {
        // A reader's kernel acknowledges in steps of tens of KiB as its window opens, so a steady slow one can take
        // nothing for a few hundred milliseconds at a time: only one that falls behind the pace for its whole time has
        // stalled.
        const std::uint64_t taken = yielder.taken();
        yielder.progress.advance(now, taken);
        if (yielder.progress.is_past(now) && (!least || taken < least_taken)) {
            least = &yielder;
            least_taken = taken;
        }
    }
    if (!least) return;
    {
        const std::lock_guard lock{least->notice->mutex};
        least->notice->told = true;
    }
    least->notice->changed.notify_all();
}

Task<> ByteBudget::nudge(std::shared_ptr<Account> account, Duration interval) {
    while (true) {
        co_await sleep_for(interval);
        {
            const std::lock_guard lock{account->mutex};
            if (account->waiters == 0) {
                account->nudged = false;
                co_return;
            }
        }
        account->changed.notify_all();
    }
}

std::shared_ptr<ByteBudget::Account> ByteBudget::account(std::uint64_t key) {
    const std::lock_guard lock{mutex_};
    std::erase_if(accounts_, [](const auto& entry) { return entry.second.expired(); });
    auto& known = accounts_[key];
    auto account = known.lock();
    if (!account) known = account = std::make_shared<Account>();
    return account;
}

ByteBudget::Charge ByteBudget::hold(std::shared_ptr<Account> account, std::size_t bytes, std::uint64_t yielder) {
    Account* const held = account.get();
    return Charge{std::shared_ptr<void>(held, [account = std::move(account), bytes, yielder](void*) {
        {
            const std::lock_guard lock{account->mutex};
            account->held -= bytes;
            if (yielder != 0) account->yielders.erase(yielder);
        }
        account->changed.notify_all();
        // What a charge stood for has gone with it, and the heap keeps that unless told to give it back.
        heap_trimmer().freed(bytes);
    })};
}

}  // namespace base
