/*
 * Hands each sent event to the readers that follow its subscription and may see it. send finds
 * them in followers_, by subscription and then by user, and each keeps a pointer to the one shared
 * event; wait_for_unread then ends, and take_unread yields the events in order. One mutex guards
 * the index, the reader count and the readers' queues. Events pushed out of a queue are gathered
 * in a vector declared before the lock, so it is destroyed after the unlock.
 */
#include "zolvcore/ipc/broadcast.hpp"

#include <vector>

#include <nlohmann/json.hpp>

namespace zolvcore::ipc {
namespace {

constexpr logging::Target log{"zolvcore::ipc::server::server"};

}  // namespace

// Leaves target_user empty, so the event is for everyone unless the caller sets one.
IpcEvent build_ipc_event(std::string_view subscription, std::string_view event, const Json& data) {
    return {std::string{subscription}, std::string{event}, to_json_text(Json{{"command", event}, {"data", data}})};
}

Broadcast::Reader::Reader(Broadcast& broadcast) : broadcast_(broadcast) {
    const std::lock_guard lock{broadcast_.mutex_};
    ++broadcast_.readers_;
}

// Leaves the index under the lock, so that no send can still reach this reader. Its unread events
// are freed with the members, after the unlock.
Broadcast::Reader::~Reader() {
    const std::lock_guard lock{broadcast_.mutex_};
    unfollow();
    --broadcast_.readers_;
}

Task<> Broadcast::Reader::wait_for_unread() {
    return arrived_.wait_until([this] {
        const std::lock_guard lock{broadcast_.mutex_};
        return !unread_.empty();
    });
}

Broadcast::EventPtr Broadcast::Reader::take_unread() {
    const std::lock_guard lock{broadcast_.mutex_};
    if (unread_.empty()) return nullptr;
    auto event = std::move(unread_.front());
    unread_.pop_front();
    return event;
}

void Broadcast::Reader::follow(const OsUser& user, const std::set<std::string>& subscriptions) {
    // Freed outside the lock.
    std::vector<EventPtr> dropped;
    const std::lock_guard lock{broadcast_.mutex_};
    if (user == user_ && subscriptions == subscriptions_) return;
    // Must come before user_ changes, as it looks the reader up under the old user.
    unfollow();
    user_ = user;
    subscriptions_ = subscriptions;
    for (const auto& subscription : subscriptions_) broadcast_.followers_[subscription][user_].insert(this);
    for (auto& event : unread_) {
        if (!follows(*event)) dropped.push_back(std::move(event));
    }
    // The moves above left null pointers in the places of the dropped events.
    std::erase(unread_, nullptr);
}

bool Broadcast::Reader::follows(const IpcEvent& event) const {
    return subscriptions_.contains(event.subscription) && (!event.target_user || event.target_user == user_);
}

// Needs the lock held. The lookups are not checked, because each name in subscriptions_ has this
// reader in followers_ under user_; whoever changes one must change the other. Emptied sets and
// maps are erased, so the index holds only what somebody follows.
void Broadcast::Reader::unfollow() {
    for (const auto& subscription : subscriptions_) {
        auto users = broadcast_.followers_.find(subscription);
        auto readers = users->second.find(user_);
        readers->second.erase(this);
        if (readers->second.empty()) users->second.erase(readers);
        if (users->second.empty()) broadcast_.followers_.erase(users);
    }
    subscriptions_.clear();
}

// Needs the lock held. With 128 events kept, the next one pushes out the first, which is returned
// for the caller to free later.
Broadcast::EventPtr Broadcast::Reader::keep(EventPtr event) {
    EventPtr oldest;
    if (unread_.size() == capacity) {
        oldest = std::move(unread_.front());
        unread_.pop_front();
    }
    unread_.push_back(std::move(event));
    // Under the lock, which keeps the reader alive: the notification only hands the wake-up to the reader's strand. A
    // reader that has events to take does not wait for more.
    if (unread_.size() == 1) arrived_.notify_all();
    return oldest;
}

// True says that a reader exists, not that one kept the event: it is also the result when nobody
// follows the subscription.
bool Broadcast::send(IpcEvent event) {
    const auto sent = std::make_shared<const IpcEvent>(std::move(event));
    // Freed outside the lock: those that a reader no longer keeps, when it was the last to keep them.
    std::vector<EventPtr> dropped;
    const std::lock_guard lock{mutex_};
    if (readers_ == 0) return false;
    const auto followers = followers_.find(sent->subscription);
    if (followers == followers_.end()) return true;
    const auto keep_for = [&](const std::set<Reader*>& readers) {
        for (Reader* reader : readers) {
            if (auto oldest = reader->keep(sent)) dropped.push_back(std::move(oldest));
        }
    };
    // A reader is listed under one user at a time, so going through all users reaches it once.
    if (!sent->target_user) {
        for (const auto& [user, readers] : followers->second) keep_for(readers);
    } else if (const auto readers = followers->second.find(sent->target_user); readers != followers->second.end()) {
        keep_for(readers->second);
    }
    return true;
}

Broadcast& ipc_broadcast() {
    // Never deleted, so it can still be used while static objects are destroyed at exit.
    static auto* const broadcast = new Broadcast;
    return *broadcast;
}

void publish_ipc_event(IpcEvent event) {
    if (!ipc_broadcast().send(std::move(event))) log.debug("Unable to publish IPC event. channel closed");
}

}  // namespace zolvcore::ipc
