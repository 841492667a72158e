// The commands that wait for one daemon, and the state that they give it. The queue belongs to the network, so it
// outlives reconnections.
//
// First in, first out. Each command is applied to the network's *wanted* `DaemonState` as it is queued, and a command
// that has not been written gives way to a later one only when that sets the same thing to a newer value or withdraws
// at least as much (daemon_state.hpp), or, for a tenant's service made anew, when that makes the tenant's service anew
// again; the others keep their order. A deletion of an onion service queued before a publication with a key gives way
// to nothing, since that publication may need it first: a later deletion taking its place would come after it. A
// login queues the state again, whose copies take the place of what is still unsent, so the queue holds about one
// command for each thing that the state holds, however often the connection is lost.
//
// Beside it, the *held* state: what the daemon may hold, changed only by its answers. A 250 applies a command, a
// refusal applies nothing, and a key whose answer was lost with its connection counts as held, for withdrawing though
// not for serving. After a refusal, or a command dropped unanswered, the difference is due again after a pause that
// starts at `first_retry` and doubles up to `last_retry`, once no command of keys or settings waits, or `last_retry`
// after it was due; a refused withdrawal goes when the pause is over, whatever waits. A login restates it anyway. A
// daemon that has restarted holds nothing. A command that takes from the daemon what the records still want leaves
// wanted as it is (`keeps_wanted`), and once the daemon has carried it out, the difference is due at once. What held
// names of keys is kept on disk by the caller (held_record.hpp), before the command that adds a key is written; a key
// whose record cannot be saved is not written (`hold_back_front`).
//
// Only the front can be on the wire. It counts as written on a connection once its bytes went out there. A front that
// has gone unanswered on two connections is dropped at the next login, and its copies (the same command but for its
// flag, or for a publication's key) are not written for `first_quiet`; then one copy is tried, and if it goes
// unanswered on its connection too, the next waits `later_quiet`. Only restatements of the state wait so: a withdrawal
// that a change asks for is written all the same. A daemon that has restarted is given every command again. The clock
// is the caller's.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zolvcore/network/protocol/control_commands/daemon_state.hpp"
#include "zolvcore/network/protocol/control_commands/held_record.hpp"
#include "zolvcore/network/protocol/control_commands/reconciliation.hpp"
#include "zolvcore/network/protocol/control_commands/sync_flag.hpp"
#include "zolvcore/state.hpp"

namespace zolvcore::network::protocol::control_commands {

/// Runs once, on the connection's task and with no access held, with the whole reply and its line ends.
using ReplyCallback = std::function<Task<>(ConnectionHandle connection, std::string reply)>;

struct CurrentCommand {
    std::string raw_command;  ///< Without its line end.
    ReplyCallback reply_callback;
    /// Runs once, with no access held, if the queue drops the command unsent: it gave way to a later one, or the daemon
    /// has left its copies unanswered. Not for a command dropped unanswered: the daemon may have carried that out. May
    /// be empty.
    std::function<Task<>()> on_dropped;
    /// For a command dropped because the daemon leaves it unanswered, which the daemon may or may not have carried out:
    /// runs once, with no access held, in place of `on_dropped`, when the queue drops it unanswered on two connections,
    /// or drops an unsent copy of it that has no `on_dropped`. May be empty.
    std::function<Task<>()> on_unanswered;
    /// Runs once, with no access held, when a login finds the command written on a connection that ended before its
    /// answer, and keeps it to be written again: the daemon may have carried it out. May be empty.
    std::function<Task<>()> on_rewritten;
    /// For an ADD_ONION that makes a tenant's service anew, with a key of its own: the tenant. Unsent, it gives way to
    /// a later one of the same tenant, which supersedes it, whatever their keys. Empty for any other command.
    std::string publishes;
    /// The command takes from the daemon what the records still want: the wanted state is left as it is, and once the
    /// daemon has carried it out, the difference is due at once.
    bool keeps_wanted = false;
};

class CommandQueue {
public:
    static constexpr auto first_quiet = std::chrono::minutes{10};
    static constexpr auto later_quiet = std::chrono::hours{1};
    static constexpr auto first_retry = std::chrono::seconds{5};
    static constexpr auto last_retry = std::chrono::minutes{5};

    struct Entry : CurrentCommand {
        CommandEffect effect;
        std::string form;
        /// The count of circuits that a login asks for, whose answer goes nowhere.
        bool is_login_count = false;
        /// Queued to tell the daemon the state again, and says nothing new: in a quiet time it may be left out. A
        /// withdrawal that came from a change (a user's disconnection, a reload of its keys, a deletion of an onion
        /// service) is written all the same, and so is a restatement that took its place.
        bool restates = false;
        /// How many flags had been drawn when it was queued.
        std::uint64_t flags_drawn = 0;
        /// Its key in `unsent_`, or empty.
        std::string subject;
        /// A deletion of an onion service that a later publication may need first: it gives way to nothing.
        bool pinned = false;
        /// Its place in the order of queueing.
        std::uint64_t sequence = 0;
    };

    /// What a login has taken out of the queue.
    struct Login {
        /// The front, left unanswered on two connections, or on one if it was a copy tried after a quiet time.
        std::optional<CurrentCommand> unanswered;
        /// The `on_rewritten` of a front that stays to be written again.
        std::function<Task<>()> rewritten;
        /// A front whose bytes never went out, which a later command has since said again.
        std::vector<CurrentCommand> gave_way;
    };

    CommandQueue() = default;
    /// With flags drawn from `flags`, which must outlive the queue.
    explicit CommandQueue(SyncFlags& flags) : flags_(&flags) {}
    CommandQueue(CommandQueue&&) = default;
    CommandQueue& operator=(CommandQueue&&) = default;

    /// Applies the command to the state and appends it. Yields the unsent commands that gave way to it.
    std::vector<CurrentCommand> push_back(CurrentCommand command, bool is_login_count = false, bool restates = false);

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const Entry& front() const { return entries_.front(); }
    const Entry& back() const { return entries_.back(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    /// Before the front is written: takes off the unsent copies of commands that are in their quiet time, but for
    /// withdrawals that a change asked for: the daemon may well carry those out, and nothing else would.
    std::vector<CurrentCommand> drop_quiet_front(Instant now);
    /// The front is about to be written on the present connection: it no longer gives way.
    void claim_front();
    /// Its bytes went out on one more TCP connection.
    void note_front_written() { ++front_writes_; }
    /// Takes the front off, with its whole reply, which held follows.
    CurrentCommand pop_front(std::string_view reply, Instant now = Clock::now());
    /// Call once per login, before any command is written on the new connection and before its resynchronisation is
    /// queued. `daemon_run` tells one run of the daemon from the next; empty when it cannot be told, which counts as
    /// the run last known: only a run told apart from it empties held.
    Login on_login(Instant now, std::string_view daemon_run);
    /// True once for each quiet time that has ended: the daemon should be told the state again.
    bool take_due_restatement(Instant now);

    /// What the daemon should hold: the wanted state.
    const DaemonState& state() const { return state_; }
    /// What the daemon may hold, by its answers.
    const DaemonState& held() const { return held_; }
    /// Keys that an earlier process may have left in the daemon whose owners and services this one has not yet
    /// named: a login's pass decides on them. And the keys that are perhaps held, their answers lost.
    const Unconfirmed& unconfirmed() const { return unconfirmed_; }

    /// Until the first login, or until the record has been restored.
    bool restore_due() const { return !restore_tried_; }
    /// What an earlier process kept on disk, before the first login, with what it did not know. It is dropped at a
    /// login to another daemon run.
    void restore_held(const HeldRecord& record);
    /// The earlier process's record cannot be read: the daemon may hold any key, until the whole network's keys have
    /// been withdrawn. The records written meanwhile say so, so that a process after this one knows it too.
    void restore_unknown();
    /// The record to write before the front is written, when the front may add a key that the record last saved
    /// lacks; it also says which kinds of key the daemon may hold unknown to this process. Call it with the front
    /// claimed. Until `note_record_saved`, the same key finds it due again: a save that is still running, or that
    /// failed on a connection since lost, does not put the key on disk.
    std::optional<HeldRecord> record_due_before_front() const;
    /// The record is on disk: the keys that it names may go out without another save.
    void note_record_saved(HeldRecord record) { recorded_ = std::move(record); }
    /// The record could not be saved, so the front, whose key it was to name, is not written: taken off unsent, as if
    /// refused, it leaves held without the key, and the difference is due again after the pause. The disk holds what
    /// it held, so the next key tries again. Nothing when the front is no longer the command of that `sequence`
    /// claimed and unwritten.
    std::optional<CurrentCommand> hold_back_front(std::uint64_t sequence, Instant now);

    /// When the difference between wanted and held is next worth a look, if a refusal left one: the end of the pause,
    /// or, while commands of keys or settings wait and no withdrawal is due, the end of the longest wait for them.
    std::optional<Instant> reconciliation_due() const;
    /// The whole difference is due: the pause is over, and no command of keys or settings is still in the queue, whose
    /// answer could settle the difference, or the difference has waited `last_retry` for them since it was due.
    bool reconciliation_ready(Instant now) const;
    /// True once it is ready, and then not until the next refusal: the caller then queues
    /// `difference_of(state(), held(), unconfirmed(), flags)`.
    bool take_due_reconciliation(Instant now);
    /// A refused withdrawal is due again while other commands of keys or settings wait: the pause is over. What the
    /// daemon may hold and nothing wants is withdrawn without waiting for them, since an add of the same key waiting in
    /// the queue would make it wanted, and so no difference; the rest of the difference waits for them.
    bool withdrawals_ready(Instant now) const;
    /// True once they are ready: the caller then queues `withdrawals_to_write()`. The next look comes after a pause
    /// that grows, as after a refusal.
    bool take_due_withdrawals(Instant now);
    /// `withdrawals_of(state(), held(), unconfirmed(), flags())` but for what a withdrawal still in the queue, unsent
    /// or unanswered, already withdraws: a flood of withdrawals that waits behind other commands is not queued again
    /// at every pause, each copy giving way to the next. Should that one be refused or go unanswered, it is due again.
    std::vector<std::string> withdrawals_to_write() const;
    /// The difference that was due came to nothing: the next refusal waits the shortest pause again.
    void note_reconciled() { retry_pause_ = first_retry; }
    SyncFlags& flags() { return *flags_; }

private:
    struct Quiet {
        Instant until;
        bool restated = false;
    };
    using Position = std::list<Entry>::iterator;
    /// Unsent withdrawals by the kind and the fields of what they withdraw, in one order, then the sequence.
    using WithdrawalIndex = std::map<std::string, Position>;

    bool front_is_sent() const { return front_claimed_ || front_writes_ > 0; }
    void forget_unsent(const Entry& entry);
    void remember_unsent(Position position);
    void pin_deletions();
    std::vector<CurrentCommand> give_way_to(Entry& later);
    CurrentCommand take(Position position);
    bool is_quiet(const std::string& form, Instant now) const;

    std::list<Entry> entries_;
    /// The unsent commands that a later one may take the place of, by what they set.
    std::map<std::string, Position> unsent_;
    /// The unsent withdrawals, by service, organisation and user, and by organisation, user and service: those that a
    /// later withdrawal covers are one range of either (those that differ from it where it names something), so
    /// queueing many costs a look-up each, not a pass over all the others.
    WithdrawalIndex withdrawals_by_service_;
    WithdrawalIndex withdrawals_by_owner_;
    std::uint64_t queued_ = 0;
    void index_withdrawal(Position position);
    void unindex_withdrawal(const Entry& entry);
    std::vector<Position> withdrawals_covered_by(const WithdrawKeys& later) const;
    std::vector<Position> keys_covered_by(const WithdrawKeys& later) const;
    /// A withdrawal in the queue, unsent or written and unanswered, takes at least what this one takes.
    bool withdraws_already(const WithdrawKeys& withdrawal) const;
    std::uint8_t front_writes_ = 0;
    bool front_claimed_ = false;
    std::map<std::string, Quiet> quiet_;
    std::optional<std::string> daemon_run_;
    void note_refusal(Instant now, const CommandEffect& effect);
    void confirm(const CommandEffect& effect);
    /// A key that the daemon has taken, or withdrawn, is no longer perhaps held.
    void settle_perhaps(const CommandEffect& effect);
    /// A withdrawal of all the network's keys of a kind leaves none of them unknown.
    void settle_unknown(const CommandEffect& effect);

    SyncFlags* flags_ = &sync_flags();
    DaemonState state_;
    DaemonState held_;
    Unconfirmed unconfirmed_;
    /// The run that held is of; from the disk until the first login.
    std::optional<std::string> held_run_;
    /// What is on disk, as far as this process knows: the last record saved.
    std::optional<HeldRecord> recorded_;
    std::optional<Instant> retry_at_;
    /// When the difference that is due first was.
    Instant owed_since_{};
    /// A withdrawal has been refused, or left unanswered, since the difference was last queued.
    bool withdrawals_due_ = false;
    Duration retry_pause_ = first_retry;
    /// How many of the entries are commands of keys or settings, which held follows.
    std::size_t reconciled_queued_ = 0;
    bool restore_tried_ = false;
};

}  // namespace zolvcore::network::protocol::control_commands
