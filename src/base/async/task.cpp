#include "base/async/task.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

namespace asio = boost::asio;

Task<> sleep_for(Duration duration) {
    const Instant now = Clock::now();
    co_await sleep_until(duration < Instant::max() - now ? now + duration : Instant::max());
}

Task<> sleep_until(Instant deadline) {
    asio::steady_timer timer{co_await asio::this_coro::executor, deadline};
    co_await timer.async_wait(asio::use_awaitable);
    co_await stop_if_cancelled();
}

Task<> sleep_forever() {
    return sleep_until(Instant::max());
}

Task<> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await stop_if_cancelled();
}

// Asio makes the check whenever a task is awaited.
Task<> stop_if_cancelled() {
    co_return;
}

}  // namespace base
