#include "zolvcore/network/protocol/control_commands/command_queue.hpp"

#include <algorithm>
#include <set>

namespace zolvcore::network::protocol::control_commands {
namespace {

/// A command written on this many connections, each lost before its answer, is not written again.
constexpr std::uint8_t most_writes = 2;

/// A command queued after a login has had that login's resynchronisation queued behind it, and the one that follows the
/// next login says the same again. One queued before the first login has not.
constexpr std::uint8_t restated_after_logins = 1;
constexpr std::uint8_t restated_after_logins_from_start = 2;

/// Each kept text is one that a resynchronisation sends, so they are few; this only bounds them.
constexpr std::size_t kept_unanswered_texts = 16;

/// The words whose effect the resynchronisation sets afresh from the agent's state: the proxy, onion services, keys
/// and the flags that sweep them, the gateway and the audit. Not the withdrawal of a service's keys: the
/// resynchronisation sends it again only for some services.
constexpr std::string_view restated_words[] = {
    "SETCONF",
    "ADD_ONION",
    "ADD_ZOLVANE_PUB_KEY",
    "ADD_ZOLVANE_PRIV_KEY",
    "CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG",
    "CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG",
    "CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG",
    "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG",
    "ENABLE_ZOLVANE_GATEWAY",
    "ENABLE_ZOLVANE_AUTHENTICATION",
    "DISABLE_ZOLVANE_AUTHENTICATION",
};

/// A withdrawal of a service's keys removes all of them, whenever it comes: the last copy does all that the earlier
/// ones would.
constexpr std::string_view collapsed_words[] = {"DEL_ZOLVANE_PUB_KEY_ONION"};

std::string_view word_of(std::string_view raw_command) {
    return raw_command.substr(0, raw_command.find(' '));
}

}  // namespace

bool is_restated_by_resynchronisation(std::string_view raw_command) {
    return std::ranges::find(restated_words, word_of(raw_command)) != std::end(restated_words);
}

bool is_collapsed_by_a_later_copy(std::string_view raw_command) {
    return std::ranges::find(collapsed_words, word_of(raw_command)) != std::end(collapsed_words);
}

bool CommandQueue::is_left_unanswered(const Entry& entry) const {
    if (!entry.is_login_count && !is_restated_by_resynchronisation(entry.raw_command)) return false;
    return std::ranges::find(unanswered_texts_, entry.raw_command) != unanswered_texts_.end();
}

void CommandQueue::push_back(CurrentCommand command, bool is_login_count) {
    Entry entry{std::move(command)};
    entry.is_login_count = is_login_count;
    entry.before_first_login = !has_logged_in_;
    entry.is_deferred = is_left_unanswered(entry);
    // Behind the unsent deferred copies only if it is one of them.
    auto at = entries_.end();
    if (!entry.is_deferred) {
        const auto unsent = entries_.begin() + static_cast<std::ptrdiff_t>(std::min(first_unsent(), entries_.size()));
        while (at != unsent && std::prev(at)->is_deferred) --at;
    }
    entries_.insert(at, std::move(entry));
}

CurrentCommand CommandQueue::take_front() {
    CurrentCommand front = std::move(entries_.front());
    entries_.pop_front();
    front_writes_ = 0;
    return front;
}

CurrentCommand CommandQueue::pop_front() {
    std::erase(unanswered_texts_, entries_.front().raw_command);
    return take_front();
}

CommandQueue::Login CommandQueue::on_login() {
    Login login;
    if (!entries_.empty() && front_writes_ >= most_writes) {
        const bool is_restated =
            entries_.front().is_login_count || is_restated_by_resynchronisation(entries_.front().raw_command);
        login.unanswered = take_front();
        // The daemon may have carried it out.
        login.unanswered->on_dropped = {};
        if (is_restated &&
            std::ranges::find(unanswered_texts_, login.unanswered->raw_command) == unanswered_texts_.end()) {
            unanswered_texts_.push_back(login.unanswered->raw_command);
            if (unanswered_texts_.size() > kept_unanswered_texts) unanswered_texts_.pop_front();
        }
    }

    // A front that is written again may have been carried out already: it keeps its place. A copy of a text that has
    // gone unanswered before does not, or it would hold the new resynchronisation up again.
    const bool keeps_front = front_writes_ > 0 && !entries_.empty() && !is_left_unanswered(entries_.front());
    std::deque<Entry> kept;
    std::deque<Entry> deferred;
    for (auto& entry : entries_) {
        const bool is_front = &entry == &entries_.front();
        entry.logins = std::min<std::uint8_t>(entry.logins + 1, restated_after_logins_from_start);
        const auto threshold = entry.before_first_login ? restated_after_logins_from_start : restated_after_logins;
        const bool restated =
            entry.logins >= threshold && (entry.is_login_count || is_restated_by_resynchronisation(entry.raw_command));
        if (restated && !(is_front && keeps_front)) {
            login.restated.push_back(std::move(entry));
            continue;
        }
        // What is kept and has been left unanswered goes behind the rest, unless it is on the wire.
        entry.is_deferred = is_left_unanswered(entry);
        if (entry.is_deferred && !(is_front && keeps_front)) {
            deferred.push_back(std::move(entry));
        } else {
            kept.push_back(std::move(entry));
        }
    }
    if (!keeps_front) front_writes_ = 0;

    // The latest copy stands for the earlier ones, so that what each resynchronisation sends again does not pile up.
    std::set<std::string> later;
    std::deque<Entry> latest;
    for (auto at = kept.size(); at-- > 0;) {
        const bool is_unsent = at >= first_unsent();
        if (is_unsent && is_collapsed_by_a_later_copy(kept[at].raw_command) &&
            !later.insert(kept[at].raw_command).second) {
            ++login.collapsed;
            continue;
        }
        latest.push_front(std::move(kept[at]));
    }
    kept = std::move(latest);

    std::ranges::move(deferred, std::back_inserter(kept));
    entries_ = std::move(kept);
    has_logged_in_ = true;
    return login;
}

}  // namespace zolvcore::network::protocol::control_commands
