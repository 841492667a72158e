// How many bytes a server may hold at once for each key, such as the OS user behind its clients, whichever of them the
// bytes are held for. A charge that does not fit waits until enough of the key's earlier charges are given back; the
// charges of one key never wait for those of another. Meanwhile, once the key holds more than its budget, what a
// client of that key is sent and does not take gives way: of the charges held for clients that have taken nothing for
// a moment, the one whose client has taken least is told to go, one at a time, so that a key's stalled clients hold up
// none of its others for longer than that.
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

    /// `patience`: how long a client that takes nothing of what it was sent holds up the key's charges that wait.
    ByteBudget(std::size_t per_key, Duration patience) : per_key_(per_key), patience_(patience) {}

    /// Waits until `bytes` fit beside what the key holds, or the key holds nothing: a charge larger than the whole
    /// budget goes alone. Waiters of a key are let in in the order in which they came, as far as each fits.
    Task<Charge> charge(std::uint64_t key, std::size_t bytes);
    /// At once, even past the budget: for what something else bounds already, and which must not wait for what may be
    /// waiting for it. Later charges of the key wait for it like any other.
    Charge force(std::uint64_t key, std::size_t bytes);
    /// The same for what a client is sent, which gives way when it stalls while the key is past its budget and its
    /// other charges wait.
    Yielding force(std::uint64_t key, std::size_t bytes, Taken taken);

    /// What the key holds now.
    std::size_t held(std::uint64_t key);
    std::size_t per_key() const { return per_key_; }

private:
    struct Yielder {
        Taken taken;
        std::shared_ptr<Yielding::Notice> notice;
        /// What its client had taken at the last look, if there was one since it began.
        std::optional<std::uint64_t> seen;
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
    /// Under the account's lock, for a charge that does not fit: at most once in a while, and only while the key is
    /// past its budget, tells the stalled client that has taken least to give way.
    void make_way(Account& account);
    /// Wakes the waiters of the account now and then, so that they look for stalled clients, until none waits.
    static Task<> nudge(std::shared_ptr<Account> account, Duration patience);

    const std::size_t per_key_;
    const Duration patience_;
    std::mutex mutex_;
    /// Alive while the key holds or waits for a charge.
    std::map<std::uint64_t, std::weak_ptr<Account>> accounts_;
};

}  // namespace base
