// Task<T>: a coroutine that does nothing until it is awaited or spawned.
//
// A task that loses a `race` is cancelled: the wait it is in throws, and its frames unwind through their
// destructors. Nothing else throws, and nobody catches. Every wait in `base` checks for cancellation before it takes
// anything, so a cancelled `receive` or `read_some` has consumed nothing and can simply be started again.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace base {

using namespace std::chrono_literals;

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Instant = Clock::time_point;

Task<> sleep_for(Duration duration);
Task<> sleep_until(Instant deadline);
/// Ends only by cancellation.
Task<> sleep_forever();

/// Lets the other tasks of this strand run.
Task<> yield();

/// Unwinds the calling task if it has been cancelled. For those who write a new kind of wait.
Task<> stop_if_cancelled();

}  // namespace base
