// Asking the networks' daemons on a client's behalf. However many are asked, and however they behave, the client waits
// two seconds at most. Call with no access held.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "user_agent/prelude.hpp"

namespace user_agent::ipc {

/// Whether the agent holds a connection to the daemon's SOCKS5 port or to its control port.
Task<bool> probe_connector_status(std::string network);

template <class Value>
struct DaemonAnswer {
    std::string network;
    /// Nothing when none came in time.
    std::optional<Value> value;
};

/// Queues a command for a network, and yields the channel of its answer.
template <class Value>
using DaemonQuestion = std::function<Task<Receiver<Value>>(std::string network)>;

/// Whether the daemon owes so many late answers that it is not worth asking.
bool is_far_behind(const std::string& network);

/// Counts an answer as owed by the daemon until `arrival` ends.
Task<> count_as_owed(std::string network, Task<> arrival);

template <class Value>
Task<> discard_answer(Receiver<Value> answer) {
    co_await answer.receive();
}

/// A question that runs out of time stays in the daemon's queue, and its answer is dropped. So that a client who polls
/// a dead daemon cannot fill that queue, one that is far behind is not asked.
template <class Value>
Task<std::optional<Value>> ask_daemon(std::string network, DaemonQuestion<Value> question) {
    constexpr Duration patience = 2s;
    if (is_far_behind(network)) co_return std::nullopt;
    auto answer = co_await question(network);
    if (auto in_time = co_await with_timeout(patience, answer.receive())) co_return std::move(*in_time);
    spawn(count_as_owed(std::move(network), discard_answer(std::move(answer))));
    co_return std::nullopt;
}

template <class Value>
Task<> forward_answer(std::string network, DaemonQuestion<Value> question, Sender<DaemonAnswer<Value>> answers) {
    auto value = co_await ask_daemon(network, std::move(question));
    answers.try_send({std::move(network), std::move(value)});
}

/// Asks all at once. The channel yields one answer for each network, in the order in which they are known, and then
/// closes. It may be dropped at any time.
template <class Value>
Receiver<DaemonAnswer<Value>> ask_daemons(const std::vector<std::string>& networks, DaemonQuestion<Value> question) {
    auto [sender, answers] = make_channel<DaemonAnswer<Value>>(networks.size());
    for (const auto& network : networks) spawn(forward_answer(network, question, sender));
    return std::move(answers);
}

}  // namespace user_agent::ipc
