#include "zolvcore/network/protocol/control_commands/command_queue.hpp"

#include <algorithm>
#include <array>

#include "zolvcore/network/protocol/control_commands/commands_helper.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

/// A command written on this many connections, each lost before its answer, is not written again.
constexpr std::uint8_t most_writes = 2;

/// What the table in command_queue.hpp says of each kind, where the code looks it up.
struct KindRules {
    /// Applied to wanted as it is queued.
    bool sets_wanted = true;
    /// Written in a quiet time of its form: a withdrawal that a change asks for, which the daemon may well carry out,
    /// and nothing else would.
    bool goes_in_quiet = false;
    /// Held follows its answer, and a refusal, or its loss on two connections, leaves the difference due again.
    bool retried = false;
    /// Once the daemon has carried it out, what the records still want of what it took is due at once.
    bool restores_after = false;
};

constexpr KindRules rules_of(CommandKind kind) {
    using enum CommandKind;
    switch (kind) {
        case login_count:
        case awaited:
        case publication:
        case service: return {};
        case key:
        case setting:
        case restated_withdrawal: return {.retried = true};
        case withdrawal: return {.goes_in_quiet = true, .retried = true};
        case withdrawal_keeping_wanted:
            return {.sets_wanted = false, .goes_in_quiet = true, .retried = true, .restores_after = true};
        case deletion:
        case pinned_deletion: return {.goes_in_quiet = true};
    }
    return {};
}

CommandKind kind_of(const CurrentCommand& command, const CommandEffect& effect, Origin origin) {
    using enum CommandKind;
    if (origin == Origin::login_count) return login_count;
    if (const auto* option = std::get_if<SetOption>(&effect))
        return option->slot == traceability_slot ? awaited : setting;
    if (std::holds_alternative<SetKey>(effect)) return key;
    if (std::holds_alternative<WithdrawKeys>(effect)) {
        if (command.keeps_wanted) return withdrawal_keeping_wanted;
        return origin == Origin::restatement ? restated_withdrawal : withdrawal;
    }
    if (std::holds_alternative<AddService>(effect)) return command.publishes.empty() ? service : publication;
    if (std::holds_alternative<DeleteService>(effect)) return deletion;
    return awaited;
}

std::string key_prefix(KeyKind kind) {
    return fmt::format("K{}\n", std::to_underlying(kind));
}

std::string key_subject(KeyKind kind, const KeyName& name) {
    return fmt::format("{}{}\n{}\n{}", key_prefix(kind), name.onion_address, name.organisation_id, name.username);
}

/// What a later command must set for this one to give way, as a key of `unsent_`; empty for withdrawals, which are
/// found through their own indexes by service and by owner, and for what never gives way.
std::string subject_of(const CommandQueue::Entry& entry) {
    using enum CommandKind;
    switch (entry.kind) {
        case login_count: return "C";
        case key: {
            const auto& key = std::get<SetKey>(entry.effect);
            return key_subject(key.kind, key.name);
        }
        case setting: return "O" + std::get<SetOption>(entry.effect).slot;
        case publication: return "P" + entry.publishes;
        case service: {
            const auto& service = std::get<AddService>(entry.effect);
            return service.key.empty() ? "S" + entry.raw_command : "A" + service.key;
        }
        case deletion: return "D" + entry.raw_command;
        case awaited:
        case withdrawal:
        case restated_withdrawal:
        case withdrawal_keeping_wanted:
        case pinned_deletion: return {};
    }
    return {};
}

using ScopeField = std::optional<std::string> KeyScope::*;
using FieldOrder = std::array<ScopeField, 3>;
constexpr FieldOrder service_order{&KeyScope::onion_address, &KeyScope::organisation_id, &KeyScope::username};
constexpr FieldOrder owner_order{&KeyScope::organisation_id, &KeyScope::username, &KeyScope::onion_address};

/// A withdrawal's key in the index of that order. A field that the scope leaves open is written so that it matches no
/// named one; with `leading_only`, the key stops at the first such field: the prefix of every withdrawal that agrees
/// with this one where it names something.
std::string withdrawal_key(const FieldOrder& order, const WithdrawKeys& withdrawal, std::uint64_t sequence,
                           bool leading_only = false) {
    auto key = fmt::format("{}\n", std::to_underlying(withdrawal.kind));
    for (const auto field : order) {
        const auto& value = withdrawal.scope.*field;
        if (!value && leading_only) return key;
        key += value ? fmt::format("={}\n", *value) : std::string{"*\n"};
    }
    if (leading_only) return key;
    return key + fmt::format("{:020}", sequence);
}

/// Whether the scope names no field of this order after one that it leaves open.
bool names_leading_fields(const FieldOrder& order, const KeyScope& scope) {
    return std::ranges::is_sorted(order, std::greater{}, [&](ScopeField field) { return (scope.*field).has_value(); });
}

bool is_accepted(std::string_view reply) {
    return reply_code(reply) == 250;
}

}  // namespace

bool CommandQueue::is_quiet(const std::string& form, Instant now) const {
    const auto found = quiet_.find(form);
    return found != quiet_.end() && now < found->second.until;
}

void CommandQueue::index_withdrawal(Position position) {
    const auto& withdrawal = std::get<WithdrawKeys>(position->effect);
    if (!withdrawal.spared) unspared_withdrawals_.insert(position->sequence);
    withdrawals_by_service_.insert_or_assign(withdrawal_key(service_order, withdrawal, position->sequence), position);
    withdrawals_by_owner_.insert_or_assign(withdrawal_key(owner_order, withdrawal, position->sequence), position);
}

void CommandQueue::unindex_withdrawal(const Entry& entry) {
    const auto& withdrawal = std::get<WithdrawKeys>(entry.effect);
    unspared_withdrawals_.erase(entry.sequence);
    withdrawals_by_service_.erase(withdrawal_key(service_order, withdrawal, entry.sequence));
    withdrawals_by_owner_.erase(withdrawal_key(owner_order, withdrawal, entry.sequence));
}

std::vector<CommandQueue::Position> CommandQueue::withdrawals_covered_by(const WithdrawKeys& later) const {
    // Those that it covers agree with it where it names something: one range of the index whose order starts with
    // what it names, or, when neither does, of every withdrawal of its kind.
    const FieldOrder* order = nullptr;
    if (names_leading_fields(service_order, later.scope)) {
        order = &service_order;
    } else if (names_leading_fields(owner_order, later.scope)) {
        order = &owner_order;
    }
    const auto& index = order == &owner_order ? withdrawals_by_owner_ : withdrawals_by_service_;
    const auto prefix =
        order ? withdrawal_key(*order, later, 0, true) : fmt::format("{}\n", std::to_underlying(later.kind));
    std::vector<Position> found;
    for (auto at = index.lower_bound(prefix); at != index.end() && at->first.starts_with(prefix); ++at) {
        found.push_back(at->second);
    }
    // In the order of the queue.
    std::ranges::sort(found, {}, [](Position position) { return position->sequence; });
    return found;
}

std::vector<CommandQueue::Position> CommandQueue::keys_covered_by(const WithdrawKeys& later) const {
    std::vector<Position> found;
    // As subject_of names keys.
    auto prefix = key_prefix(later.kind);
    const auto& scope = later.scope;
    if (scope.onion_address) {
        prefix += *scope.onion_address + '\n';
        if (scope.organisation_id) {
            prefix += *scope.organisation_id + '\n';
            if (scope.username) {
                for (auto [at, last] = unsent_.equal_range(prefix + *scope.username); at != last; ++at) {
                    found.push_back(at->second);
                }
                return found;
            }
        }
    }
    for (auto at = unsent_.lower_bound(prefix); at != unsent_.end() && at->first.starts_with(prefix); ++at) {
        found.push_back(at->second);
    }
    return found;
}

bool CommandQueue::keeps_access(const Entry& key, const std::vector<Position>& leaving) const {
    const auto* set = std::get_if<SetKey>(&key.effect);
    if (!set) return false;
    const auto& held = set->kind == KeyKind::public_key ? held_.public_keys : held_.private_keys;
    const auto found = held.find(set->name);
    return found != held.end() && found->second.key == set->key && is_cleared_behind(key, leaving);
}

bool CommandQueue::is_withdrawn_behind(const Entry& key) const {
    return std::holds_alternative<SetKey>(key.effect) &&
           unspared_withdrawals_.upper_bound(key.sequence) != unspared_withdrawals_.end();
}

bool CommandQueue::is_cleared_behind(const Entry& key, const std::vector<Position>& leaving) const {
    const auto& set = std::get<SetKey>(key.effect);
    const std::array<const std::string*, 3> fields{&set.name.onion_address, &set.name.organisation_id,
                                                   &set.name.username};
    // The scopes that cover the key name each field or leave it open: one range of the index for each.
    for (unsigned named = 0; named < 8; ++named) {
        auto prefix = fmt::format("{}\n", std::to_underlying(set.kind));
        for (unsigned field = 0; field < fields.size(); ++field) {
            prefix += (named >> field & 1U) != 0 ? fmt::format("={}\n", *fields[field]) : std::string{"*\n"};
        }
        for (auto at = withdrawals_by_service_.lower_bound(prefix);
             at != withdrawals_by_service_.end() && at->first.starts_with(prefix); ++at) {
            const auto& withdrawal = std::get<WithdrawKeys>(at->second->effect);
            if (withdrawal.spared == set.flag && at->second->sequence > key.sequence &&
                std::ranges::find(leaving, at->second) == leaving.end())
                return true;
        }
    }
    return false;
}

bool CommandQueue::withdraws_already(const WithdrawKeys& withdrawal) const {
    if (withdrawal.spared) return false;
    const auto takes_as_much = [&](const CommandEffect& effect) {
        const auto* queued = std::get_if<WithdrawKeys>(&effect);
        return queued && queued->kind == withdrawal.kind && !queued->spared && queued->scope.covers(withdrawal.scope);
    };
    if (!entries_.empty() && front_is_sent() && takes_as_much(entries_.front().effect)) return true;
    // Those of the same scope, whatever their sequence.
    auto prefix = withdrawal_key(service_order, withdrawal, 0);
    prefix.resize(prefix.rfind('\n') + 1);
    for (auto at = withdrawals_by_service_.lower_bound(prefix);
         at != withdrawals_by_service_.end() && at->first.starts_with(prefix); ++at) {
        if (takes_as_much(at->second->effect)) return true;
    }
    return false;
}

std::vector<std::string> CommandQueue::withdrawals_to_write() const {
    auto lines = withdrawals_of(state_, held_, unconfirmed_, *flags_);
    std::erase_if(lines, [&](const std::string& line) {
        const auto effect = effect_of(line);
        const auto* withdrawal = std::get_if<WithdrawKeys>(&effect);
        return withdrawal && withdraws_already(*withdrawal);
    });
    return lines;
}

void CommandQueue::forget_unsent(const Entry& entry) {
    if (!entry.subject.empty()) {
        // Keys of one name under flags drawn in another order than they were queued share their subject.
        for (auto [at, last] = unsent_.equal_range(entry.subject); at != last; ++at) {
            if (&*at->second == &entry) {
                unsent_.erase(at);
                break;
            }
        }
    } else if (std::holds_alternative<WithdrawKeys>(entry.effect)) {
        unindex_withdrawal(entry);
    }
}

CurrentCommand CommandQueue::take(Position position) {
    forget_unsent(*position);
    if (rules_of(position->kind).retried) --retried_queued_;
    if (position == entries_.begin()) {
        front_writes_ = 0;
        front_claimed_ = false;
    }
    CurrentCommand command = std::move(*position);
    entries_.erase(position);
    return command;
}

bool CommandQueue::is_newer(const Entry& earlier, const CommandEffect& later) const {
    const auto flag = flag_of(later);
    const auto index = flag ? flags_->index_of(*flag) : std::nullopt;
    return index && *index >= earlier.flags_drawn;
}

std::vector<CurrentCommand> CommandQueue::give_way_to(Entry& later) {
    std::vector<Position> giving_way;
    const auto consider = [&](Position earlier) {
        // Nobody waits for the count of circuits that a login asks for.
        const bool counts = earlier->kind == CommandKind::login_count && later.kind == CommandKind::login_count;
        const bool republishes = later.kind == CommandKind::publication && earlier->kind == CommandKind::publication &&
                                 earlier->publishes == later.publishes;
        if (counts || republishes ||
            gives_way(earlier->effect, earlier->raw_command, later.effect, later.raw_command,
                      is_newer(*earlier, later.effect))) {
            giving_way.push_back(earlier);
        }
    };

    for (auto [at, last] = unsent_.equal_range(later.subject); at != last; ++at) {
        if (!is_withdrawn_behind(*at->second)) consider(at->second);
    }
    if (const auto* withdrawal = std::get_if<WithdrawKeys>(&later.effect)) {
        for (const auto position : withdrawals_covered_by(*withdrawal)) consider(position);
        // Only a withdrawal that spares nothing takes the place of keys; a clear that gives way to it clears nothing.
        if (!withdrawal->spared) {
            for (const auto position : keys_covered_by(*withdrawal)) {
                if (!keeps_access(*position, giving_way)) consider(position);
            }
        }
    }

    // A restatement that takes the place of a change's withdrawal says something new.
    if (later.kind == CommandKind::restated_withdrawal &&
        std::ranges::any_of(giving_way, [](Position earlier) { return rules_of(earlier->kind).goes_in_quiet; })) {
        later.kind = CommandKind::withdrawal;
    }
    std::vector<CurrentCommand> dropped;
    for (const auto position : giving_way) dropped.push_back(take(position));
    return dropped;
}

std::vector<CurrentCommand> CommandQueue::push_back(CurrentCommand command, Origin origin) {
    Entry entry{std::move(command)};
    entry.effect = effect_of(entry.raw_command);
    entry.form = form_of(entry.raw_command, entry.effect);
    entry.kind = kind_of(entry, entry.effect, origin);
    entry.flags_drawn = flags_->draws();
    entry.sequence = queued_++;
    entry.subject = subject_of(entry);
    if (rules_of(entry.kind).sets_wanted) state_.apply(entry.effect);
    confirm(entry.effect);

    auto dropped = give_way_to(entry);
    if (rules_of(entry.kind).retried) ++retried_queued_;
    // It may make a service again that a deletion before it is to take out of the daemon first.
    if (const auto* added = std::get_if<AddService>(&entry.effect); added && !added->key.empty()) pin_deletions();
    remember_unsent(entries_.insert(entries_.end(), std::move(entry)));
    return dropped;
}

void CommandQueue::pin_deletions() {
    // A front taken for writing is in no index, and may yet be unsent again.
    if (!entries_.empty() && front_is_sent() && entries_.front().kind == CommandKind::deletion) {
        entries_.front().kind = CommandKind::pinned_deletion;
    }
    for (auto at = unsent_.lower_bound("D"); at != unsent_.end() && at->first.starts_with('D');) {
        at->second->kind = CommandKind::pinned_deletion;
        at->second->subject.clear();
        at = unsent_.erase(at);
    }
}

void CommandQueue::remember_unsent(Position position) {
    position->subject = subject_of(*position);
    if (!position->subject.empty()) {
        // Beside an earlier one that kept its place, a key under a newer flag than this one's: a withdrawal finds both.
        unsent_.emplace(position->subject, position);
    } else if (std::holds_alternative<WithdrawKeys>(position->effect)) {
        index_withdrawal(position);
    }
}

std::vector<CurrentCommand> CommandQueue::drop_quiet_front(Instant now) {
    std::vector<CurrentCommand> dropped;
    while (!entries_.empty() && !front_is_sent() && is_quiet(entries_.front().form, now) &&
           !rules_of(entries_.front().kind).goes_in_quiet) {
        // What it would have changed is left to be said again, and a withdrawal is written all the same then.
        if (rules_of(entries_.front().kind).retried) note_refusal(now, entries_.front().effect);
        dropped.push_back(take(entries_.begin()));
        auto& command = dropped.back();
        if (!command.on_dropped) command.on_dropped = std::exchange(command.on_unanswered, {});
    }
    return dropped;
}

void CommandQueue::claim_front() {
    front_claimed_ = true;
    forget_unsent(entries_.front());
    entries_.front().subject.clear();
}

void CommandQueue::confirm(const CommandEffect& effect) {
    if (unconfirmed_.owners.empty() && unconfirmed_.services.empty()) return;
    if (const auto* key = std::get_if<SetKey>(&effect)) {
        if (key->kind == KeyKind::private_key) {
            unconfirmed_.owners.erase({key->name.organisation_id, key->name.username});
        } else {
            unconfirmed_.services.erase(key->name.onion_address);
        }
    } else if (const auto* withdrawal = std::get_if<WithdrawKeys>(&effect)) {
        const auto& scope = withdrawal->scope;
        const bool network_wide = !scope.onion_address && !scope.organisation_id && !scope.username;
        if (withdrawal->kind == KeyKind::private_key) {
            if (network_wide) unconfirmed_.owners.clear();
            if (scope.organisation_id && scope.username)
                unconfirmed_.owners.erase({*scope.organisation_id, *scope.username});
        } else {
            if (network_wide) unconfirmed_.services.clear();
            if (scope.onion_address && !scope.organisation_id) unconfirmed_.services.erase(*scope.onion_address);
        }
    }
}

void CommandQueue::settle_unknown(const CommandEffect& effect) {
    const auto* withdrawal = std::get_if<WithdrawKeys>(&effect);
    if (!withdrawal || withdrawal->scope.onion_address || withdrawal->scope.organisation_id ||
        withdrawal->scope.username) {
        return;
    }
    // What stays carries the flag of the keys that went out with the withdrawal, which held names.
    (withdrawal->kind == KeyKind::public_key ? unconfirmed_.any_public_key : unconfirmed_.any_private_key) = false;
}

void CommandQueue::settle_perhaps(const CommandEffect& effect) {
    if (const auto* key = std::get_if<SetKey>(&effect)) {
        (key->kind == KeyKind::public_key ? unconfirmed_.perhaps_public_keys : unconfirmed_.perhaps_private_keys)
            .erase(key->name);
    } else if (std::holds_alternative<WithdrawKeys>(effect)) {
        std::erase_if(unconfirmed_.perhaps_public_keys,
                      [&](const KeyName& name) { return !held_.public_keys.contains(name); });
        std::erase_if(unconfirmed_.perhaps_private_keys,
                      [&](const KeyName& name) { return !held_.private_keys.contains(name); });
    }
}

void CommandQueue::grow_pause(Instant now) {
    retry_at_ = now + retry_pause_;
    retry_pause_ = std::min<Duration>(retry_pause_ * 2, last_retry);
}

void CommandQueue::note_refusal(Instant now, const CommandEffect& effect) {
    if (std::holds_alternative<WithdrawKeys>(effect)) withdrawals_due_ = true;
    if (retry_at_) return;
    grow_pause(now);
    owed_since_ = *retry_at_;
}

CommandQueue::RetryDue CommandQueue::retry_due(Instant now) const {
    RetryDue due;
    if (retry_at_) {
        // The whole difference waits for the keys and settings in the queue, whose answers could settle it, but no
        // longer than `last_retry` after it was due.
        const auto whole = retried_queued_ == 0 ? *retry_at_ : std::max<Instant>(*retry_at_, owed_since_ + last_retry);
        due.at = withdrawals_due_ ? *retry_at_ : whole;
        if (now >= whole) {
            due.ready = Retry::difference;
        } else if (withdrawals_due_ && now >= *retry_at_) {
            due.ready = Retry::withdrawals;
        }
    }
    // Nothing in the queue stands for what a withdrawal took and the records want: it waits for nobody.
    if (!restorations_.empty() && due.ready == Retry::none) {
        due.at = std::min(due.at.value_or(restorations_since_), restorations_since_);
        due.ready = Retry::restorations;
    }
    return due;
}

std::vector<std::string> CommandQueue::take_restorations() {
    std::vector<std::string> lines;
    std::set<KeyName> told;
    const auto is_queued = [&](KeyKind kind, const KeyName& name) {
        if (unsent_.contains(key_subject(kind, name))) return true;
        // The front is in no index once it is claimed.
        const auto* front =
            entries_.empty() || !front_is_sent() ? nullptr : std::get_if<SetKey>(&entries_.front().effect);
        return front && front->kind == kind && front->name == name;
    };
    for (const auto& withdrawal : std::exchange(restorations_, {})) {
        const bool is_public = withdrawal.kind == KeyKind::public_key;
        const auto& wanted = is_public ? state_.public_keys : state_.private_keys;
        const auto& held = is_public ? held_.public_keys : held_.private_keys;
        const auto& perhaps = is_public ? unconfirmed_.perhaps_public_keys : unconfirmed_.perhaps_private_keys;
        for (const auto& [name, key] : wanted) {
            if (!withdrawal.scope.covers(name) || told.contains(name) || is_queued(withdrawal.kind, name)) continue;
            const auto found = held.find(name);
            if (found != held.end() && found->second.key == key.key && !perhaps.contains(name)) continue;
            const auto word = is_public ? "ADD_ZOLVANE_PUB_KEY" : "ADD_ZOLVANE_PRIV_KEY";
            if (auto line = format_command(
                    word, {name.onion_address, name.organisation_id, name.username, key.key, key.flag})) {
                lines.push_back(std::move(*line));
                told.insert(name);
            }
        }
    }
    return lines;
}

std::vector<std::string> CommandQueue::take_retry(Instant now) {
    switch (retry_due(now).ready) {
        case Retry::none: return {};
        case Retry::restorations: return take_restorations();
        case Retry::withdrawals:
            withdrawals_due_ = false;
            // The rest stays due, from when it was first due: a refused withdrawal waits the next pause.
            grow_pause(now);
            return withdrawals_to_write();
        case Retry::difference: {
            retry_at_.reset();
            withdrawals_due_ = false;
            // The difference says them too.
            restorations_.clear();
            auto lines = difference_of(state_, held_, unconfirmed_, *flags_);
            // The difference that was due came to nothing: the next refusal waits the shortest pause again.
            if (lines.empty()) retry_pause_ = first_retry;
            return lines;
        }
    }
    return {};
}

CurrentCommand CommandQueue::pop_front(std::string_view reply, Instant now) {
    const auto& front = entries_.front();
    // Whatever the answer, the daemon answers this command again.
    quiet_.erase(front.form);
    if (is_accepted(reply)) {
        held_.apply(front.effect);
        settle_perhaps(front.effect);
        settle_unknown(front.effect);
        // What it took that is still wanted goes back without waiting for a refusal's pause, or for other commands.
        if (rules_of(front.kind).restores_after) {
            if (restorations_.empty()) restorations_since_ = now;
            const auto& withdrawal = std::get<WithdrawKeys>(front.effect);
            const auto same = [&](const WithdrawKeys& due) {
                return due.kind == withdrawal.kind && due.scope == withdrawal.scope;
            };
            if (std::ranges::none_of(restorations_, same)) restorations_.push_back(withdrawal);
        }
    } else if (rules_of(front.kind).retried) {
        note_refusal(now, front.effect);
    }
    return take(entries_.begin());
}

void CommandQueue::restore_held(const HeldRecord& record) {
    for (const auto& name : record.public_keys) {
        held_.public_keys.try_emplace(name);
        unconfirmed_.services.insert(name.onion_address);
    }
    for (const auto& name : record.private_keys) {
        held_.private_keys.try_emplace(name);
        unconfirmed_.owners.insert({name.organisation_id, name.username});
    }
    unconfirmed_.any_public_key = record.any_public_key;
    unconfirmed_.any_private_key = record.any_private_key;
    held_run_ = record.daemon_run;
    recorded_ = record;
    restore_tried_ = true;
}

void CommandQueue::restore_unknown() {
    unconfirmed_.any_public_key = true;
    unconfirmed_.any_private_key = true;
    restore_tried_ = true;
}

std::optional<HeldRecord> CommandQueue::record_due_before_front() const {
    if (entries_.empty() || !held_run_) return std::nullopt;
    const auto* key = std::get_if<SetKey>(&entries_.front().effect);
    if (!key) return std::nullopt;
    const auto names = [](auto& record, KeyKind kind) -> auto& {
        return kind == KeyKind::public_key ? record.public_keys : record.private_keys;
    };
    if (recorded_ && recorded_->daemon_run == *held_run_ && names(*recorded_, key->kind).contains(key->name)) {
        return std::nullopt;
    }
    // The keys queued behind it too, so that a login's pass costs one write. What this process does not know, the next
    // one does not either, until its clear of the whole network is carried out.
    auto record = record_of(held_, *held_run_);
    record.any_public_key = unconfirmed_.any_public_key;
    record.any_private_key = unconfirmed_.any_private_key;
    for (const auto& entry : entries_) {
        if (const auto* queued = std::get_if<SetKey>(&entry.effect)) names(record, queued->kind).insert(queued->name);
    }
    return record;
}

std::optional<CurrentCommand> CommandQueue::hold_back_front(std::uint64_t sequence, Instant now) {
    recorded_.reset();
    if (entries_.empty() || entries_.front().sequence != sequence || !front_claimed_ || front_writes_ > 0) {
        return std::nullopt;
    }
    note_refusal(now, entries_.front().effect);
    return take(entries_.begin());
}

CommandQueue::Login CommandQueue::on_login(Instant now, std::string_view told_run) {
    // A run that cannot be told is the last one known, and one never told is any: taken for a restart, either would
    // forget keys that the daemon may still hold, which nothing would then withdraw.
    const std::string daemon_run = told_run.empty() && held_run_ ? *held_run_ : std::string{told_run};
    if (daemon_run_ && *daemon_run_ != daemon_run) quiet_.clear();
    daemon_run_ = daemon_run;
    // A daemon that has restarted holds nothing, whatever an earlier process said.
    const bool restarted = held_run_ && !held_run_->empty() && *held_run_ != daemon_run;
    if (restarted) {
        held_ = {};
        unconfirmed_ = {};
    }
    held_run_ = daemon_run;
    restore_tried_ = true;
    // The login's pass says it all again.
    retry_pause_ = first_retry;

    Login login;
    if (!entries_.empty() && front_writes_ > 0) {
        const auto& form = entries_.front().form;
        // Its answer was lost: the daemon may hold the key, unless it has restarted since.
        if (const auto* key = std::get_if<SetKey>(&entries_.front().effect); key && !restarted) {
            held_.apply(*key);
            (key->kind == KeyKind::public_key ? unconfirmed_.perhaps_public_keys : unconfirmed_.perhaps_private_keys)
                .insert(key->name);
        }
        // A copy that is written only once its quiet time is over.
        const auto tried = quiet_.find(form);
        if (front_writes_ >= most_writes || tried != quiet_.end()) {
            quiet_[form] = {now + (tried != quiet_.end() ? Duration{later_quiet} : Duration{first_quiet})};
            // What it would have changed is left to be said again.
            if (rules_of(entries_.front().kind).retried) note_refusal(now, entries_.front().effect);
            login.unanswered = take(entries_.begin());
            // The daemon may have carried it out.
            login.unanswered->on_dropped = std::exchange(login.unanswered->on_unanswered, {});
        } else {
            login.rewritten = std::exchange(entries_.front().on_rewritten, {});
        }
    }
    // A front that was written may have been carried out already: it keeps its place, and is written again. One whose
    // bytes never went out is as unsent as the rest.
    if (front_claimed_ && front_writes_ == 0 && !entries_.empty()) {
        front_claimed_ = false;
        if (auto dropped = unsent_again(entries_.begin())) login.gave_way.push_back(std::move(*dropped));
    }
    front_claimed_ = false;
    return login;
}

std::optional<CurrentCommand> CommandQueue::unsent_again(Position front) {
    // A later command that sets the same thing came while it was taken: but for a key under an older flag, it gives
    // way. One that keeps its place is found again by what comes later, a withdrawal that covers it too.
    const auto [later, last] = unsent_.equal_range(subject_of(*front));
    const bool is_key = std::holds_alternative<SetKey>(front->effect);
    const auto supersedes = [&](const Entry& next) {
        return !is_key || gives_way(front->effect, front->raw_command, next.effect, next.raw_command,
                                    is_newer(*front, next.effect));
    };
    // A withdrawal that covers a key found nothing unsent to take the place of while the key was taken.
    const auto withdraws = [&](const Entry& next) {
        return std::holds_alternative<WithdrawKeys>(next.effect) && supersedes(next);
    };
    if (std::any_of(later, last, [&](const auto& found) { return supersedes(*found.second); }) ||
        (is_key && std::any_of(std::next(front), entries_.end(), withdraws))) {
        return take(front);
    }
    remember_unsent(front);
    return std::nullopt;
}

bool CommandQueue::take_due_restatement(Instant now) {
    bool due = false;
    for (auto& [form, quiet] : quiet_) {
        if (quiet.restated || now < quiet.until) continue;
        quiet.restated = true;
        due = true;
    }
    return due;
}

}  // namespace zolvcore::network::protocol::control_commands
