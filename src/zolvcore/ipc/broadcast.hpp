// Carries events from anywhere in the agent to every connected client. Safe on any thread: events are sent on the agent
// strand, and each client reads them on its connection's own.
//
// Publishing never waits. The last 128 events are kept, so a client that falls further behind loses the oldest, and
// holds up nobody. A client takes its events one at a time, so one that stops reading holds on to one event at most,
// whatever their size. An event wakes only the readers that follow it, found by its subscription and its user: one
// user's events cost the sessions of the others nothing, and those that follow nothing are never woken.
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

    /// Sees the events that are sent from its construction on. The broadcast must outlive it.
    class Reader {
    public:
        explicit Reader(Broadcast& broadcast);
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        ~Reader();

        /// Ends once an event that the reader follows has been sent and it has not read all since.
        Task<> wait_for_unread();
        /// The oldest unread event that is still kept, or nothing when all have been read. Followed or not.
        EventPtr take_unread();

        /// From now on, the events that wake the reader are those of these subscriptions that are for everyone or for
        /// `user`; until the first call, none.
        void follow(const OsUser& user, const std::set<std::string>& subscriptions);

    private:
        friend Broadcast;
        void unfollow();

        Broadcast& broadcast_;
        // The rest under the broadcast's lock.
        std::uint64_t seen_;
        OsUser user_;
        std::set<std::string> subscriptions_;
        /// A followed event has been sent since the reader last had read all.
        bool woken_ = false;
        Condition arrived_;
    };

    /// False, and the event is dropped, when there is no reader.
    bool send(IpcEvent event);

private:
    static constexpr std::size_t capacity = 128;

    void wake(Reader& reader);

    std::mutex mutex_;
    std::deque<EventPtr> latest_;
    std::uint64_t sent_ = 0;
    std::size_t readers_ = 0;
    /// The readers that follow each subscription, by user.
    std::map<std::string, std::map<OsUser, std::set<Reader*>>, std::less<>> followers_;
};

/// The process's broadcast.
Broadcast& ipc_broadcast();

void publish_ipc_event(IpcEvent event);

}  // namespace zolvcore::ipc
