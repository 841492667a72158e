// The commands that wait for one daemon. The queue belongs to the network, so it outlives reconnections.
//
// Only the front can be on the wire. A front that has gone unanswered on two TCP connections is dropped at the next
// login, so that a command the daemon never answers cannot hold the network up for good. Since every login is followed
// by a resynchronisation that tells the daemon its whole state again, a login also drops what the last one's left
// unsent: the queue holds one resynchronisation at most, however often the connection is lost. What was queued before
// the daemon's first login is kept through that login, and dropped at the next one.
//
// A daemon may never answer a command that every resynchronisation sends. Its text is kept once it has been dropped
// unanswered, and the copies of it that are queued later wait behind everything else, until one of them is answered:
// what the resynchronisation says after it is still sent.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zolvcore/state.hpp"

namespace zolvcore::network::protocol::control_commands {

/// Runs once, on the connection's task and with no access held, with the whole reply and its line ends.
using ReplyCallback = std::function<Task<>(ConnectionHandle connection, std::string reply)>;

struct CurrentCommand {
    std::string raw_command;  ///< Without its line end.
    ReplyCallback reply_callback;
    /// Runs once, with no access held, if the queue drops the command unsent, as restated. Not for a command dropped
    /// unanswered: the daemon may have carried that out. May be empty.
    std::function<Task<>()> on_dropped;
};

/// Whether the resynchronisation after a login, or a manager's answer to the lists that it asks for, says again what
/// this command says. Such a command is worth nothing once a later resynchronisation has been queued. So is the count
/// of circuits that a login asks for, but not one that somebody waits for.
bool is_restated_by_resynchronisation(std::string_view raw_command);

/// Whether a command that is still unsent at a login says nothing more when the same command is queued behind it.
bool is_collapsed_by_a_later_copy(std::string_view raw_command);

/// First in, first out, but for the copies of a text that the daemon has left unanswered. A command stays at the front
/// until its reply is complete.
class CommandQueue {
public:
    struct Entry : CurrentCommand {
        /// The logins that the command has waited through.
        std::uint8_t logins = 0;
        /// The count of circuits that a login asks for, whose answer goes nowhere.
        bool is_login_count = false;
        /// Queued before the daemon's first login, and so before any resynchronisation.
        bool before_first_login = false;
        /// A copy of a text that the daemon has left unanswered: it waits behind the others.
        bool is_deferred = false;
    };

    /// What a login has taken out of the queue.
    struct Login {
        /// The front, left unanswered on two connections.
        std::optional<CurrentCommand> unanswered;
        /// Unsent commands that the coming resynchronisation restates.
        std::vector<CurrentCommand> restated;
        /// Unsent commands that a later copy makes needless.
        std::size_t collapsed = 0;
    };

    void push_back(CurrentCommand command, bool is_login_count = false);
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const Entry& operator[](std::size_t index) const { return entries_[index]; }
    const Entry& front() const { return entries_.front(); }
    const Entry& back() const { return entries_.back(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    /// The front has been written on one more TCP connection.
    void note_front_written() { ++front_writes_; }
    /// Takes the front off, its reply being complete.
    CurrentCommand pop_front();
    /// Call once per login, before any command is written on the new connection and before its resynchronisation is
    /// queued.
    Login on_login();

private:
    CurrentCommand take_front();
    /// Past the front once that has been written.
    std::size_t first_unsent() const { return front_writes_ > 0 ? 1 : 0; }
    bool is_left_unanswered(const Entry& entry) const;

    std::deque<Entry> entries_;
    /// The TCP connections on which the front has been written, all of them lost before its reply was complete.
    std::uint8_t front_writes_ = 0;
    bool has_logged_in_ = false;
    /// Restated texts that were dropped unanswered and have not been answered since, the latest last.
    std::deque<std::string> unanswered_texts_;
};

}  // namespace zolvcore::network::protocol::control_commands
