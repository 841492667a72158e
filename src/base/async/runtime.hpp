// The threads that run tasks, and the ways to start one.
//
// Worker threads run every strand. The agent's state lives on one of them, the agent strand, where tasks interleave
// only at `co_await`. Calls that block go to a separate pool. The runtime lasts as long as the process, which ends
// through `exit_process`.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>

#include "base/async/task.hpp"
#include "base/result.hpp"

namespace base {

using Executor = boost::asio::any_io_executor;

/// Starts the worker threads, once, before anything else in this header is used.
Result<> start_runtime(std::size_t workers);

/// Flushes the standard streams and ends the process, without running destructors under the feet of live tasks.
[[noreturn]] void exit_process(int status);

/// For constructing sockets and descriptors. Their waits still resume on the strand of the task that waits.
Executor io_executor();
/// A new strand, for work that touches no agent state and should not delay it.
Executor make_strand();

/// Starts a task on the agent strand, from any thread. Tasks begin in the order spawned, never inside this call.
/// An exception that escapes a task is a broken invariant, and ends the process with its message.
void spawn(Task<> task);
void spawn(const Executor& strand, Task<> task);

/// Runs a task on the agent strand and blocks the calling thread, which must not be a worker, until it ends.
void block_on(Task<> task);

/// Hands a call to the blocking pool and forgets it.
void spawn_blocking(std::move_only_function<void()> call);

namespace detail {
Task<> run_blocking(std::move_only_function<void()> call);
}

/// Runs a call on the blocking pool and yields its result. Cancellation waits for the call to end, so the call may
/// refer to the caller's locals; it must not touch agent state.
template <class Call, class T = std::invoke_result_t<Call&>>
Task<T> blocking(Call call) {
    if constexpr (std::is_void_v<T>) {
        co_await detail::run_blocking(std::ref(call));
    } else {
        std::optional<T> result;
        co_await detail::run_blocking([&] { result.emplace(call()); });
        co_return std::move(*result);
    }
}

}  // namespace base
