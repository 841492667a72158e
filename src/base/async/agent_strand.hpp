// Reaching agent state from a task on a strand of its own: the task's own work stays where it is, and only the call
// that touches agent state runs on the agent strand.
#pragma once

#include <optional>
#include <type_traits>

#include "base/async/task.hpp"

namespace base {
namespace detail {

Task<> run_on_agent_strand(Task<> task);

template <class T>
Task<> store_result(Task<T> task, std::optional<T>& result) {
    result.emplace(co_await std::move(task));
}

}  // namespace detail

/// Runs a task on the agent strand, from a task on any strand, and yields its result. The caller resumes on its own
/// strand. Cancellation waits for the task to end, so the task may refer to the caller's locals. An exception that
/// escapes the task ends the process, as with `spawn`.
template <class T>
Task<T> on_agent_strand(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await detail::run_on_agent_strand(std::move(task));
    } else {
        std::optional<T> result;
        co_await detail::run_on_agent_strand(detail::store_result(std::move(task), result));
        co_return std::move(*result);
    }
}

}  // namespace base
