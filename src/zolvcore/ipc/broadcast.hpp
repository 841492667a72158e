// Carries events from anywhere in the agent to every connected client. Safe on any thread: events are sent on the agent
// strand, and each client reads them on its connection's own.
//
// Publishing never waits. Each reader keeps the last 128 events that it follows, found by their subscription and their
// user, so a client that falls further behind loses its oldest, and holds up nobody; what it does not follow never
// reaches it, so one user's events cost the sessions of the others nothing, neither a wake-up nor an event of theirs
// pushed out, and those that follow nothing are never woken. An event's payload is shared by every reader that keeps
// it. A client takes its events one at a time, so one that stops reading holds on to one event at most beyond those
// kept, whatever their size.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/async/condition.hpp"
#include "base/json.hpp"
#include "zolvcore/ipc/os_user.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::ipc {

struct IpcEvent {
    std::string subscription;
    std::string event;
    /// The whole message, written once for all clients.
    std::string payload;
    /// The only user who is to see it; nothing for everyone.
    OsUser target_user = {};
};

IpcEvent build_ipc_event(std::string_view subscription, std::string_view event, const Json& data);

class Broadcast {
public:
    using EventPtr = std::shared_ptr<const IpcEvent>;

    /// Keeps the events that it follows from the moment that it follows them. The broadcast must outlive it.
    class Reader {
    public:
        explicit Reader(Broadcast& broadcast);
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        ~Reader();

        /// Ends once an event is kept for the reader that it has not taken.
        Task<> wait_for_unread();
        /// The oldest event kept for the reader, or nothing when it has taken all.
        EventPtr take_unread();

        /// From now on, the events kept for the reader are those of these subscriptions that are for everyone or for
        /// `user`, and those kept already that are not go; until the first call, none.
        void follow(const OsUser& user, const std::set<std::string>& subscriptions);

    private:
        friend Broadcast;
        bool follows(const IpcEvent& event) const;
        void unfollow();
        /// Returns the oldest event, which the reader no longer keeps, when it kept as many as it may.
        EventPtr keep(EventPtr event);

        Broadcast& broadcast_;
        // The rest under the broadcast's lock.
        OsUser user_;
        std::set<std::string> subscriptions_;
        std::deque<EventPtr> unread_;
        Condition arrived_;
    };

    /// False, and the event is dropped, when there is no reader.
    bool send(IpcEvent event);

private:
    static constexpr std::size_t capacity = 128;

    std::mutex mutex_;
    std::size_t readers_ = 0;
    /// The readers that follow each subscription, by user.
    std::map<std::string, std::map<OsUser, std::set<Reader*>>, std::less<>> followers_;
};

/// The process's broadcast.
Broadcast& ipc_broadcast();

void publish_ipc_event(IpcEvent event);

}  // namespace zolvcore::ipc
