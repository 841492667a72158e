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
    --broadcast_.readers_;
}

Task<> Broadcast::Reader::wait_for_unread() {
    return broadcast_.arrived_.wait_until([this] {
        const std::lock_guard lock{broadcast_.mutex_};
        return seen_ != broadcast_.sent_;
    });
}

Broadcast::EventPtr Broadcast::Reader::take_unread() {
    const std::lock_guard lock{broadcast_.mutex_};
    const auto& latest = broadcast_.latest_;
    const auto unread = std::min<std::uint64_t>(broadcast_.sent_ - seen_, latest.size());
    if (unread == 0) return nullptr;
    // Those that are no longer kept are lost.
    seen_ = broadcast_.sent_ - unread + 1;
    return latest[latest.size() - unread];
}

bool Broadcast::send(IpcEvent event) {
    auto sent = std::make_shared<const IpcEvent>(std::move(event));
    // Freed outside the lock.
    EventPtr dropped;
    {
        const std::lock_guard lock{mutex_};
        if (readers_ == 0) return false;
        if (latest_.size() == capacity) {
            dropped = std::move(latest_.front());
            latest_.pop_front();
        }
        latest_.push_back(std::move(sent));
        ++sent_;
    }
    arrived_.notify_all();
    return true;
}

Broadcast& ipc_broadcast() {
    static auto* const broadcast = new Broadcast;
    return *broadcast;
}

void publish_ipc_event(IpcEvent event) {
    if (!ipc_broadcast().send(std::move(event))) log.debug("Unable to publish IPC event. channel closed");
}

}  // namespace zolvcore::ipc
