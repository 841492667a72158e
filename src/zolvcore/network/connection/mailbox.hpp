// The queue through which other tasks reach the task of one launch of a connection. For the agent strand only.
#pragma once

#include <deque>
#include <optional>
#include <variant>

#include "base/async/condition.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::network::connection {

enum class Order : std::uint8_t { close_with_no_reconnection, close_then_apply_reconnection_policy, reset };

/// Bytes to write, or an order.
using ConnectionMessage = std::variant<Bytes, Order>;

class Mailbox {
public:
    /// Both are false when the task has ended. Only bytes wait for room.
    Task<bool> send(Bytes bytes);
    bool send(Order order);

    /// Whether bytes would be taken without waiting. True once the task has ended, since nothing is taken then.
    bool has_room() const { return messages_.size() < capacity || occupied_ || ended_; }
    Task<> wait_for_room();
    /// Queues bytes without waiting for room. False when the task has ended.
    bool send_now(Bytes bytes);

    /// The task has been told to end, has decided to, or has ended.
    bool is_ending() const { return ending_; }
    Task<> wait_until_ended();

    // The task's side.
    std::optional<ConnectionMessage> try_receive();
    Task<> wait_for_message();
    Task<> wait_for_order();
    /// While the task waits for a callback or for the bus it empties nothing, and may be waiting for the very task
    /// that sends. For that time nobody waits for room.
    void set_occupied(bool occupied);
    void mark_ending() { ending_ = true; }
    void mark_ended();

private:
    static constexpr std::size_t capacity = 100;

    std::deque<ConnectionMessage> messages_;
    bool occupied_ = false;
    bool ending_ = false;
    bool ended_ = false;
    Condition changed_;
};

}  // namespace zolvcore::network::connection
