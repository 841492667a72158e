/*
 * Senders append to one deque and the receiving task takes from its front; waits test predicates
 * over that shared state, so a change that can make one true is followed by notify_all.
 */
#include "zolvcore/network/connection/mailbox.hpp"

#include <algorithm>

namespace zolvcore::network::connection {

Task<bool> Mailbox::send(Bytes bytes) {
    co_await wait_for_room();
    // The wait also finishes once the task has ended; send_now then returns false and queues
    // nothing.
    co_return send_now(std::move(bytes));
}

Task<> Mailbox::wait_for_room() {
    return changed_.wait_until([this] { return has_room(); });
}

bool Mailbox::send_now(Bytes bytes) {
    if (ended_) return false;
    messages_.emplace_back(std::move(bytes));
    changed_.notify_all();
    return true;
}

bool Mailbox::send(Order order) {
    if (ended_) return false;
    if (order != Order::close_then_apply_reconnection_policy) ending_ = true;
    // Orders count towards capacity without being held by it: behind 100 messages, one makes 101,
    // and bytes wait until two are taken.
    messages_.emplace_back(order);
    changed_.notify_all();
    return true;
}

Task<> Mailbox::wait_until_ended() {
    return changed_.wait_until([this] { return ended_; });
}

std::optional<ConnectionMessage> Mailbox::try_receive() {
    if (messages_.empty()) return std::nullopt;
    ConnectionMessage message = std::move(messages_.front());
    messages_.pop_front();
    changed_.notify_all();
    return message;
}

Task<> Mailbox::wait_for_message() {
    return changed_.wait_until([this] { return !messages_.empty(); });
}

Task<> Mailbox::wait_for_order() {
    const auto is_order = [](const ConnectionMessage& message) { return std::holds_alternative<Order>(message); };
    // The order stays queued, and try_receive still hands out bytes ahead of it first.
    return changed_.wait_until([this, is_order] { return std::ranges::any_of(messages_, is_order); });
}

void Mailbox::set_occupied(bool occupied) {
    occupied_ = occupied;
    changed_.notify_all();
}

void Mailbox::mark_ended() {
    ending_ = ended_ = true;
    messages_.clear();
    changed_.notify_all();
}

}  // namespace zolvcore::network::connection
