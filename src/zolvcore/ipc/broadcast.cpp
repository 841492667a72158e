#include "zolvcore/ipc/broadcast.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace zolvcore::ipc {
namespace {

constexpr logging::Target log{"zolvcore::ipc::server::server"};

}  // namespace

IpcEvent build_ipc_event(std::string_view subscription, std::string_view event, const Json& data) {
    return {std::string{subscription}, std::string{event}, to_json_text(Json{{"command", event}, {"data", data}})};
}

Broadcast::Reader::Reader(Broadcast& broadcast) : broadcast_(broadcast) {
    const std::lock_guard lock{broadcast_.mutex_};
    seen_ = broadcast_.sent_;
    ++broadcast_.readers_;
}

Broadcast::Reader::~Reader() {
    const std::lock_guard lock{broadcast_.mutex_};
    unfollow();
    --broadcast_.readers_;
}

Task<> Broadcast::Reader::wait_for_unread() {
    return arrived_.wait_until([this] {
        const std::lock_guard lock{broadcast_.mutex_};
        return woken_;
    });
}

Broadcast::EventPtr Broadcast::Reader::take_unread() {
    const std::lock_guard lock{broadcast_.mutex_};
    const auto& latest = broadcast_.latest_;
    const auto unread = std::min<std::uint64_t>(broadcast_.sent_ - seen_, latest.size());
    if (unread == 0) {
        woken_ = false;
        return nullptr;
    }
    // Those that are no longer kept are lost.
    seen_ = broadcast_.sent_ - unread + 1;
    woken_ &= seen_ != broadcast_.sent_;
    return latest[latest.size() - unread];
}

void Broadcast::Reader::follow(const OsUser& user, const std::set<std::string>& subscriptions) {
    const std::lock_guard lock{broadcast_.mutex_};
    if (user == user_ && subscriptions == subscriptions_) return;
    unfollow();
    user_ = user;
    subscriptions_ = subscriptions;
    for (const auto& subscription : subscriptions_) broadcast_.followers_[subscription][user_].insert(this);
}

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

bool Broadcast::send(IpcEvent event) {
    auto sent = std::make_shared<const IpcEvent>(std::move(event));
    // Freed outside the lock.
    EventPtr dropped;
    const std::lock_guard lock{mutex_};
    if (readers_ == 0) return false;
    if (latest_.size() == capacity) {
        dropped = std::move(latest_.front());
        latest_.pop_front();
    }
    const auto followers = followers_.find(sent->subscription);
    latest_.push_back(std::move(sent));
    ++sent_;
    if (followers == followers_.end()) return true;
    const IpcEvent& latest = *latest_.back();
    if (!latest.target_user) {
        for (const auto& [user, readers] : followers->second) {
            for (Reader* reader : readers) wake(*reader);
        }
    } else if (const auto readers = followers->second.find(latest.target_user); readers != followers->second.end()) {
        for (Reader* reader : readers->second) wake(*reader);
    }
    return true;
}

void Broadcast::wake(Reader& reader) {
    // Under the lock, which keeps the reader alive: the notification only hands the wake-up to the reader's strand.
    reader.woken_ = true;
    reader.arrived_.notify_all();
}

Broadcast& ipc_broadcast() {
    static auto* const broadcast = new Broadcast;
    return *broadcast;
}

void publish_ipc_event(IpcEvent event) {
    if (!ipc_broadcast().send(std::move(event))) log.debug("Unable to publish IPC event. channel closed");
}

}  // namespace zolvcore::ipc
