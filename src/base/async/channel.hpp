// Bounded queues from many senders to one receiver. Safe across strands and threads.
//
// A channel closes when its last sender or its receiver goes. The receiver still gets what was sent before the last
// sender went. A default-constructed end behaves as that of a closed channel.
#pragma once

#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/condition.hpp"

namespace base {

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

enum class SendStatus { sent, full, closed };

namespace detail {

template <class T>
class ChannelState {
public:
    explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

    /// Moves from `value` only when it is sent.
    SendStatus push(T& value) {
        std::unique_lock lock{mutex_};
        if (!has_receiver_) return SendStatus::closed;
        if (items_.size() >= capacity_) return SendStatus::full;
        items_.push_back(std::move(value));
        lock.unlock();
        readable_.notify_all();
        return SendStatus::sent;
    }

    /// False when there is nothing yet, but may be later.
    bool pop(std::optional<T>& value) {
        std::unique_lock lock{mutex_};
        if (items_.empty()) return !has_senders_;
        value.emplace(std::move(items_.front()));
        items_.pop_front();
        lock.unlock();
        writable_.notify_all();
        return true;
    }

    static Task<bool> send(std::shared_ptr<ChannelState> self, T value) {
        auto status = SendStatus::closed;
        if (self) co_await self->writable_.wait_until([&] { return (status = self->push(value)) != SendStatus::full; });
        co_return status == SendStatus::sent;
    }

    static Task<std::optional<T>> receive(std::shared_ptr<ChannelState> self) {
        std::optional<T> value;
        if (self) co_await self->readable_.wait_until([&] { return self->pop(value); });
        co_return value;
    }

    bool has_receiver() {
        const std::lock_guard lock{mutex_};
        return has_receiver_;
    }

    void drop_senders() {
        std::unique_lock lock{mutex_};
        has_senders_ = false;
        lock.unlock();
        readable_.notify_all();
    }

    void drop_receiver() {
        std::unique_lock lock{mutex_};
        has_receiver_ = false;
        // Destroyed outside the lock: an item may hold an end of this very channel.
        const auto unread = std::exchange(items_, {});
        lock.unlock();
        writable_.notify_all();
    }

private:
    std::mutex mutex_;
    std::deque<T> items_;
    const std::size_t capacity_;
    bool has_senders_ = true;
    bool has_receiver_ = true;
    Condition readable_;
    Condition writable_;
};

/// Another pointer to the state, with a count of its own; `on_last` runs when its last copy goes.
template <class State>
std::shared_ptr<State> channel_end(const std::shared_ptr<State>& state, void (State::*on_last)()) {
    return {state.get(), [state, on_last](State* end) { (end->*on_last)(); }};
}

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(const std::shared_ptr<detail::ChannelState<T>>& state)
        : state_(detail::channel_end(state, &detail::ChannelState<T>::drop_senders)) {}

    /// Waits while the channel is full. False when the receiver has gone.
    Task<bool> send(T value) const { return detail::ChannelState<T>::send(state_, std::move(value)); }
    SendStatus try_send(T value) const { return state_ ? state_->push(value) : SendStatus::closed; }
    bool is_closed() const { return !state_ || !state_->has_receiver(); }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(const std::shared_ptr<detail::ChannelState<T>>& state)
        : state_(detail::channel_end(state, &detail::ChannelState<T>::drop_receiver)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    /// The next item, or nothing once the channel is closed and empty.
    Task<std::optional<T>> receive() { return detail::ChannelState<T>::receive(state_); }

    std::optional<T> try_receive() {
        std::optional<T> value;
        if (state_) state_->pop(value);
        return value;
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    const auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>{state}, Receiver<T>{state}};
}

/// A channel for one answer: `try_send` it, `receive` it. The receiver gets nothing when every sender went without.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_oneshot() {
    return make_channel<T>(1);
}

}  // namespace base
