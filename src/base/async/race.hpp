// Waiting for several things at once: the first of them, all of them, or one until a deadline.
//
// The tasks run on the caller's strand and have all ended when the call returns, so they may refer to the caller's
// locals. The losers of a race are cancelled in the very step in which the winner ends. A race that is itself
// cancelled drops what its winner took, so race the waits themselves rather than one race against another.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"

namespace base {
namespace detail {

enum class Finish { first, all };

Task<> run_together(std::vector<Task<>> tasks, Finish finish);

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <std::size_t index, class T, class Outcome>
Task<> store_outcome(Task<T> task, std::optional<Outcome>& outcome) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        if (!outcome) outcome.emplace(std::in_place_index<index>);
    } else {
        auto value = co_await std::move(task);
        if (!outcome) outcome.emplace(std::in_place_index<index>, std::move(value));
    }
}

}  // namespace detail

/// The result of the task that ends first; the variant's index says which. They start in the order given, so of two
/// that are ready the earlier wins.
template <class... T>
Task<std::variant<detail::Value<T>...>> race(Task<T>... tasks) {
    std::optional<std::variant<detail::Value<T>...>> outcome;
    std::vector<Task<>> runners;
    [&]<std::size_t... index>(std::index_sequence<index...>) {
        (runners.push_back(detail::store_outcome<index>(std::move(tasks), outcome)), ...);
    }(std::index_sequence_for<T...>{});
    co_await detail::run_together(std::move(runners), detail::Finish::first);
    co_return std::move(*outcome);
}

/// Runs the tasks side by side until all have ended.
inline Task<> join_all(std::vector<Task<>> tasks) {
    return detail::run_together(std::move(tasks), detail::Finish::all);
}

/// The task's result, or nothing when the time ran out first.
template <class T>
Task<std::optional<detail::Value<T>>> with_timeout(Duration limit, Task<T> task) {
    auto outcome = co_await race(std::move(task), sleep_for(limit));
    if (outcome.index() != 0) co_return std::nullopt;
    co_return std::optional<detail::Value<T>>{std::in_place, std::get<0>(std::move(outcome))};
}

/// A task on the agent strand, or on the strand given, that is cancelled when this object goes. The cancellation is not
/// waited for, so the task must own whatever it uses.
class ScopedTask {
public:
    ScopedTask() = default;
    explicit ScopedTask(Task<> task);
    ScopedTask(const Executor& strand, Task<> task);

private:
    Task<> cut_when_gone(Task<> task);

    std::shared_ptr<void> lifeline_;
};

}  // namespace base
