// How many bytes a server may hold at once for each key, such as the OS user behind its clients, whichever of them the
// bytes are held for. A charge that does not fit waits until enough of the key's earlier charges are given back; the
// charges of one key never wait for those of another. Meanwhile what a client of that key is sent and does not take
// gives way: of the charges held for clients that have stalled (taken less than a pace's bytes within its time), the
// one whose client has taken least is told to go, one at a time, so that a key's stalled clients hold up none of its
// others for much longer than that. A client that takes at that pace or faster is never told, however long it takes
// and however long the others wait.
// A key costs nothing once it holds and awaits nothing. Safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/condition.hpp"
#include "base/async/turns.hpp"
#include "base/net/pace.hpp"

namespace base {

class ByteBudget {
public:
    /// Gives its bytes back when the last copy goes.
    using Charge = Turns::Turn;
    /// How much a client has taken of what it was sent, by any count that grows as it takes. Asked from any thread,
    /// for as long as its charge lives.
    using Taken = std::function<std::uint64_t()>;

    /// A charge for what a client is sent, which may be told to give way.
    class Yielding {
    public:
        /// Ends once the charge is to give way: its holder gives it back at once, by cutting its client.
        Task<> told_to_give_way() const;
        const Charge& charge() const { return charge_; }

    private:
        friend ByteBudget;
        struct Notice {
            std::mutex mutex;
            bool told = false;
            Condition changed;
        };
        Yielding(Charge charge, std::shared_ptr<Notice> notice)
            : charge_(std::move(charge)), notice_(std::move(notice)) {}

        Charge charge_;
        std::shared_ptr<Notice> notice_;
    };

    /// `stalled`: a client that takes less than so much of what it was sent within so long has stalled, and holds up
    /// the key's charges that wait for about that long.
    ByteBudget(std::size_t per_key, Pace stalled) : per_key_(per_key), stalled_(stalled) {}

    /// Waits until `bytes` fit beside what the key holds, or the key holds nothing: a charge larger than the whole
    /// budget goes alone. Waiters of a key are let in in the order in which they came, as far as each fits.
    Task<Charge> charge(std::uint64_t key, std::size_t bytes);
    /// At once, even past the budget: for what something else bounds already, and which must not wait for what may be
    /// waiting for it. Later charges of the key wait for it like any other.
    Charge force(std::uint64_t key, std::size_t bytes);
    /// The same for what a client is sent, which gives way when it stalls while the key's other charges wait.
    Yielding force(std::uint64_t key, std::size_t bytes, Taken taken);

    /// What the key holds now.
    std::size_t held(std::uint64_t key);
    std::size_t per_key() const { return per_key_; }

private:
    struct Yielder {
        Taken taken;
        std::shared_ptr<Yielding::Notice> notice;
        /// Since the charge began, moved on by each step of the stalled pace that its client took.
        ProgressClock progress;
    };

    struct Account {
        std::mutex mutex;
        std::size_t held = 0;
        Condition changed;
        std::uint64_t last_yielder = 0;
        std::map<std::uint64_t, Yielder> yielders;
        Instant next_look{};
        /// The charges that wait for room, and whether something wakes them now and then meanwhile.
        std::size_t waiters = 0;
        bool nudged = false;
    };

    std::shared_ptr<Account> account(std::uint64_t key);
    static Charge hold(std::shared_ptr<Account> account, std::size_t bytes, std::uint64_t yielder = 0);
    /// Under the account's lock, for a charge that does not fit: at most once in a while, tells the stalled client that
    /// has taken least to give way.
    void make_way(Account& account);
    /// How often the waiters of a key look for a stalled client: a few times within the stalled pace's time, so that
    /// one is found soon after it has stalled.
    Duration look_interval() const { return stalled_.within / 4; }
    /// Wakes the waiters of the account now and then, so that they look for stalled clients, until none waits.
    static Task<> nudge(std::shared_ptr<Account> account, Duration interval);

    const std::size_t per_key_;
    const Pace stalled_;
    std::mutex mutex_;
    /// Alive while the key holds or waits for a charge.
    std::map<std::uint64_t, std::weak_ptr<Account>> accounts_;
};

}  // namespace base
