// The commands that wait for one daemon, and the state that they give it. The queue belongs to the network, so it
// outlives reconnections.
//
// First in, first out, and only the front is on the wire. Each command is applied to the network's *wanted*
// `DaemonState` as it is queued; beside it, the *held* state is what the daemon may hold, changed only by its answers:
// a 250 applies a command, a refusal applies nothing. A login queues the state again, whose copies take the place of
// what is still unsent, so the queue holds about one command for each thing that the state holds, however often the
// connection is lost. What each command does in the queue is its kind's (`CommandKind`); the rows hold for every
// command of the kind, and the code looks them up in `rules_of` and `subject_of` (command_queue.cpp):
//
// clang-format off
// kind                       | queued how          | goes when             | gives way to           | on refusal             | on a lost answer
// ---------------------------|---------------------|-----------------------|------------------------|------------------------|-----------------------
// `login_count`: the count   | applies nothing     | in turn               | the next login's count | nothing: its answer    | as for every kind
//   of circuits that each    |                     |                       |                        | goes nowhere           |
//   login asks for last      |                     |                       |                        |                        |
// `key`: ADD_ZOLVANE_PUB_KEY,| applied to wanted   | in turn, once a record| a later set of the     | the difference is due  | held for withdrawing,
//   ADD_ZOLVANE_PRIV_KEY     |                     | naming it is on disk  | same key, under its    | after the pause, once  | perhaps held for
//                            |                     | (a login tells the run| flag or one drawn since| no key, setting or     | serving, until a 250
//                            |                     | before any key can go)| it was queued, or a    | withdrawal waits in the| for it, a withdrawal
//                            |                     | and one that cannot be| withdrawal that covers | queue, or `last_retry` | that takes it, or a
//                            |                     | saved holds it back,  | it and spares no flag, | after it was due       | daemon restart
//                            |                     | as refused            | unless held has it and |                        |
//                            |                     |                       | a clear of its flag    |                        |
//                            |                     |                       | that covers it lies    |                        |
//                            |                     |                       | between them; not to a |                        |
//                            |                     |                       | set across a withdrawal|                        |
//                            |                     |                       | that spares no flag    |                        |
// `setting`: SETCONF, the    | applied to wanted   | in turn               | a later set of the     | as for a key           | held as it was
//   audit, the gateway       |                     |                       | same option            |                        |
// `awaited`: the traceability| applied to wanted   | in turn               | nothing: its caller    | its caller hears of    | as for every kind
//   configuration, a question| (the traceability)  |                       | waits for the answer   | it; not said again     |
// `withdrawal`: DEL_ZOLVANE_ | applied to wanted   | in turn, in a quiet   | a later withdrawal     | the withdrawals are due| held as it was; its
//   PUB_KEY*, CLEAR_*, that a|                     | time too              | that takes at least as | after the pause, what- | copies go in a quiet
//   change asks for          |                     |                       | much                   | ever waits, but for    | time too
//                            |                     |                       |                        | what a withdrawal in   |
//                            |                     |                       |                        | the queue takes already|
// `restated_withdrawal`: the | applied to wanted   | in turn, but left out | as a withdrawal; it is | as a withdrawal        | as a withdrawal, but
//   same, in a restatement   |                     | in a quiet time of its| a `withdrawal` once it |                        | its copies wait out
//                            |                     | form                  | takes the place of one |                        | the quiet time
// `withdrawal_keeping_wanted`| wanted left as it is| as a withdrawal       | as a withdrawal        | as a withdrawal        | as a withdrawal
//   REM_SERV's DEL_ZOLVANE_  |                     |                       |                        |                        |
//   PUB_KEY_ONION            | once answered 250, what the records still want of what it took is due at once, whatever else waits,     |
//                            | but for keys that a command in the queue sets already                                                   |
// `publication`: ADD_ONION   | pins the deletions  | in turn, but left out | a later publication of | the onion machine's,   | the onion machine's,
//   that makes a tenant's    | queued before it    | in a quiet time of its| the same tenant,       | through its reply      | through `on_rewritten`
//   service anew             |                     | form                  | whatever their keys    | callback               | and `on_unanswered`
// `service`: another         | with a key, as a    | as a publication      | a later one of the same| the onion machine's    | the onion machine's
//   ADD_ONION                | publication         |                       | key (or text, keyless) |                        |
// `deletion`: DEL_ONION      | nothing             | in turn, in a quiet   | a later deletion of the| the onion machine's:   | the onion machine's
//                            |                     | time too              | same service           | asked again after its  |
//                            |                     |                       |                        | pause                  |
// `pinned_deletion`: a dele- | nothing             | as a deletion         | nothing: that ADD_ONION| as a deletion          | as a deletion
//   tion queued before an    |                     |                       | may need it first, and |                        |
//   ADD_ONION with a key     |                     |                       | a later deletion       |                        |
//                            |                     |                       | would come after it    |                        |
// clang-format on
//
// For every kind: an unsent command that gives way is dropped (`on_dropped`), and the command it gave way to keeps its
// own place at the back. A front that counts as written on a connection lost before its answer stays to be written
// again after the next login (`on_rewritten`); written on two connections, or on one if it was a copy tried after a
// quiet time, it is dropped (`on_unanswered`), what it would have changed is due as after a refusal, and its copies
// (the same command but for its flag, or for an ADD_ONION's key) are left out for `first_quiet`, then for
// `later_quiet` after another copy goes unanswered, unless their kind goes in a quiet time. A quiet time that ends
// asks for a restatement. A daemon that has restarted holds nothing and is given every command again. The pause after
// a refusal starts at `first_retry`, doubles up to `last_retry`, and starts again at each login. What held names of
// keys is kept on disk by the caller (held_record.hpp). The clock is the caller's.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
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
    /// For an ADD_ONION that makes a tenant's service anew, with a key of its own: the tenant, and the command is a
    /// `publication`. Empty for any other command.
    std::string publishes;
    /// For a withdrawal that takes from the daemon what the records still want: a `withdrawal_keeping_wanted`.
    bool keeps_wanted = false;
};

/// The rows of the table above.
enum class CommandKind : std::uint8_t {
    login_count,
    key,
    setting,
    awaited,
    withdrawal,
    restated_withdrawal,
    withdrawal_keeping_wanted,
    publication,
    service,
    deletion,
    pinned_deletion,
};

/// Who queues a command, which, with what it does, makes its kind.
enum class Origin : std::uint8_t {
    change,
    /// A login's pass, a restatement after a quiet time: it says the state again.
    restatement,
    /// The count of circuits that a login asks for.
    login_count,
};

/// What a refusal or a lost answer has left due, as `CommandQueue::retry_due` finds it.
enum class Retry : std::uint8_t {
    none,
    /// What the daemon may hold and nothing wants: other commands of keys or settings still wait.
    withdrawals,
    /// The whole difference between wanted and held.
    difference,
    /// What a withdrawal that keeps wanted has taken and the records still want, which no command in the queue says.
    restorations,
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
        CommandKind kind = CommandKind::awaited;
        /// How many flags had been drawn when it was queued.
        std::uint64_t flags_drawn = 0;
        /// Its key in `unsent_`, or empty.
        std::string subject;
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
    std::vector<CurrentCommand> push_back(CurrentCommand command, Origin origin = Origin::change);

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

    struct RetryDue {
        /// When what a refusal left is next worth a look: the end of the pause, or, while commands of keys or settings
        /// wait and no withdrawal is due, the end of the longest wait for them; or when a withdrawal that keeps wanted
        /// was carried out. Empty when nothing is left.
        std::optional<Instant> at;
        /// What is to be queued now.
        Retry ready = Retry::none;
    };
    /// The one computation of what a refusal, or a command dropped unanswered, has left due. After the pause, the
    /// whole difference is due once no command of keys or settings is still in the queue, whose answer could settle
    /// it, or once it has waited `last_retry` for them. Meanwhile a refused withdrawal is due when the pause is over:
    /// what the daemon may hold and nothing wants is withdrawn without waiting, since an add of the same key waiting
    /// in the queue would make it wanted, and so no difference. What a withdrawal that keeps wanted took and the
    /// records still want waits for nothing: no command in the queue would say it, or it would not be due.
    RetryDue retry_due(Instant now) const;
    /// What is ready, once, for the caller to queue: the whole difference, after which the next refusal waits the
    /// shortest pause again if it came to nothing; or the withdrawals, but for what a withdrawal still in the queue,
    /// unsent or unanswered, already withdraws (a flood of withdrawals that waits behind other commands is not queued
    /// again at every pause, each copy giving way to the next), after which the rest waits a pause that grows; or the
    /// keys that a withdrawal that keeps wanted took and the records still want, but for those that a command in the
    /// queue, unsent or unanswered, sets already.
    std::vector<std::string> take_retry(Instant now);
    /// The withdrawals that `take_retry` queues while other commands wait: `withdrawals_of(state(), held(),
    /// unconfirmed(), flags())` but for what a withdrawal still in the queue, unsent or unanswered, already withdraws.
    /// Should that one be refused or go unanswered, it is due again.
    std::vector<std::string> withdrawals_to_write() const;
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
    /// A front taken for writing whose bytes never went out: it gives way, and is returned, or is unsent again.
    std::optional<CurrentCommand> unsent_again(Position front);
    void pin_deletions();
    /// The flag that `later` carries was drawn after `earlier` was queued.
    bool is_newer(const Entry& earlier, const CommandEffect& later) const;
    std::vector<CurrentCommand> give_way_to(Entry& later);
    CurrentCommand take(Position position);
    bool is_quiet(const std::string& form, Instant now) const;

    std::list<Entry> entries_;
    /// The unsent commands that a later one may take the place of, by what they set. A key keeps its place before a
    /// later one of its name under an older flag, and both are found here.
    std::multimap<std::string, Position> unsent_;
    /// The unsent withdrawals, by service, organisation and user, and by organisation, user and service: those that a
    /// later withdrawal covers are one range of either (those that differ from it where it names something), so
    /// queueing many costs a look-up each, not a pass over all the others.
    WithdrawalIndex withdrawals_by_service_;
    WithdrawalIndex withdrawals_by_owner_;
    /// The sequences of the unsent withdrawals that spare nothing.
    std::set<std::uint64_t> unspared_withdrawals_;
    std::uint64_t queued_ = 0;
    void index_withdrawal(Position position);
    void unindex_withdrawal(const Entry& entry);
    std::vector<Position> withdrawals_covered_by(const WithdrawKeys& later) const;
    std::vector<Position> keys_covered_by(const WithdrawKeys& later) const;
    /// A key that the daemon may hold already, with the same text, and whose pass clears its flag behind it, but for
    /// the withdrawals `leaving` the queue: given way, it would leave that clear to take the key that lets its user in
    /// until the command that it gave way to.
    bool keeps_access(const Entry& key, const std::vector<Position>& leaving = {}) const;
    /// An unsent withdrawal that spares nothing was queued after the key: given way to a later one of its name, the key
    /// would go out after what that withdrawal takes, which it may let its user in for meanwhile (make before break).
    bool is_withdrawn_behind(const Entry& key) const;
    /// An unsent withdrawal queued after the key covers it and spares its flag: the clear of the key's pass; but for
    /// those `leaving` the queue.
    bool is_cleared_behind(const Entry& key, const std::vector<Position>& leaving) const;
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
    /// The end of the pause after a refusal; empty when nothing is left due.
    std::optional<Instant> retry_at_;
    /// The withdrawals that kept wanted, carried out since their keys were last told again, and when the first was.
    std::vector<WithdrawKeys> restorations_;
    Instant restorations_since_{};
    std::vector<std::string> take_restorations();
    /// When the difference that is due first was.
    Instant owed_since_{};
    /// A withdrawal has been refused, or left unanswered, since the difference was last queued.
    bool withdrawals_due_ = false;
    Duration retry_pause_ = first_retry;
    /// How many of the entries are of the kinds whose refusal is said again: keys, settings and withdrawals.
    std::size_t retried_queued_ = 0;
    void grow_pause(Instant now);
    bool restore_tried_ = false;
};

}  // namespace zolvcore::network::protocol::control_commands
