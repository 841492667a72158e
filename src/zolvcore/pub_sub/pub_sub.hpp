// The event bus: typed events between components that do not know each other. For the agent strand only.
//
// Every subscriber gets its own copy through a channel of 100 events. Nothing is replayed, so subscribe before
// starting what you will wait for. A publisher waits for a full subscriber, so it must hold no guard.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <typeindex>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::pub_sub {

class EventBus {
public:
    /// The subscription ends with the receiver.
    template <class Event>
    [[nodiscard]] Receiver<Event> subscribe() {
        auto [sender, receiver] = make_channel<Event>(subscriber_capacity);
        live_subscribers<Event>().push_back(std::move(sender));
        return std::move(receiver);
    }

    /// Delivers to the subscribers in the order in which they subscribed.
    template <class Event>
    Task<> publish(Event event) {
        // A copy, because the list may change while a send waits.
        const auto subscribers = live_subscribers<Event>();
        for (const auto& subscriber : subscribers) co_await subscriber.send(event);
    }

private:
    static constexpr std::size_t subscriber_capacity = 100;

    template <class Event>
    std::vector<Sender<Event>>& live_subscribers() {
        using Senders = std::vector<Sender<Event>>;
        auto& senders = std::any_cast<Senders&>(subscribers_.try_emplace(typeid(Event), Senders{}).first->second);
        remove_closed_subscribers(senders);
        return senders;
    }

    static void remove_closed_subscribers(auto& senders) {
        std::erase_if(senders, [](const auto& sender) { return sender.is_closed(); });
    }

    std::map<std::type_index, std::any> subscribers_;
};

/// The process's bus.
EventBus& event_bus();

template <class Event>
[[nodiscard]] Receiver<Event> subscribe() {
    return event_bus().subscribe<Event>();
}

template <class Event>
Task<> publish(Event event) {
    return event_bus().publish(std::move(event));
}

template <class Event>
Task<> run_subscriber(Receiver<Event> events, std::function<Task<>(Event)> handler) {
    while (auto event = co_await events.receive()) co_await handler(std::move(*event));
}

/// Subscribes at once, and hands the events to `handler` one after another in a task of their own.
template <class Event>
void spawn_subscriber(std::function<Task<>(Event)> handler) {
    spawn(run_subscriber(subscribe<Event>(), std::move(handler)));
}

/// The first event of the subscription that `accept` takes, or nothing when the time runs out.
template <class Event, std::predicate<const Event&> Predicate>
Task<std::optional<Event>> wait_for_event(Receiver<Event> events, Predicate accept, Duration timeout) {
    const auto first_accepted = [&]() -> Task<std::optional<Event>> {
        while (auto event = co_await events.receive()) {
            if (accept(*event)) co_return event;
        }
        co_return std::nullopt;
    };
    co_return (co_await with_timeout(timeout, first_accepted())).value_or(std::nullopt);
}

}  // namespace zolvcore::pub_sub
