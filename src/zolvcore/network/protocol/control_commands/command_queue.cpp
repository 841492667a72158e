#include "zolvcore/network/protocol/control_commands/command_queue.hpp"

#include <algorithm>

namespace zolvcore::network::protocol::control_commands {
namespace {

/// A command written on this many connections, each lost before its answer, is not written again.
constexpr std::uint8_t most_writes = 2;

/// A command queued before the login ahead of the last has had a resynchronisation queued behind it since, and the one
/// that follows this login says the same again.
constexpr std::uint8_t restated_after_logins = 2;

/// The words whose effect the resynchronisation sets afresh from the agent's state: the proxy, onion services, keys
/// and the flags that sweep them, the keys of services that are not connected, the gateway and the audit.
constexpr std::string_view restated_words[] = {
    "SETCONF",
    "ADD_ONION",
    "ADD_ZOLVANE_PUB_KEY",
    "ADD_ZOLVANE_PRIV_KEY",
    "CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG",
    "CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG",
    "CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG",
    "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG",
    "DEL_ZOLVANE_PUB_KEY_ONION",
    "ENABLE_ZOLVANE_GATEWAY",
    "ENABLE_ZOLVANE_AUTHENTICATION",
    "DISABLE_ZOLVANE_AUTHENTICATION",
};

}  // namespace

bool is_restated_by_resynchronisation(std::string_view raw_command) {
    const auto word = raw_command.substr(0, raw_command.find(' '));
    return std::ranges::find(restated_words, word) != std::end(restated_words);
}

CurrentCommand CommandQueue::pop_front() {
    CurrentCommand front = std::move(entries_.front());
    entries_.pop_front();
    front_writes_ = 0;
    return front;
}

CommandQueue::Login CommandQueue::on_login() {
    Login login;
    if (!entries_.empty() && front_writes_ >= most_writes) login.unanswered = pop_front();

    // A front that is written again may have been carried out already: it keeps its place.
    const bool keeps_front = front_writes_ > 0;
    std::deque<Entry> kept;
    for (auto& entry : entries_) {
        const bool is_front = &entry == &entries_.front();
        entry.logins = std::min<std::uint8_t>(entry.logins + 1, restated_after_logins);
        const bool restated = entry.logins >= restated_after_logins &&
                              (entry.is_login_count || is_restated_by_resynchronisation(entry.raw_command));
        if (restated && !(is_front && keeps_front)) {
            ++login.restated;
        } else {
            kept.push_back(std::move(entry));
        }
    }
    entries_ = std::move(kept);
    return login;
}

}  // namespace zolvcore::network::protocol::control_commands
