#include "base/async/runtime.hpp"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/agent_strand.hpp"

namespace base {
namespace {

namespace asio = boost::asio;

/// Threads that come when there is a call and nobody is free for it, and go after a while without one.
class BlockingPool {
public:
    void submit(std::move_only_function<void()> call) {
        const std::lock_guard lock{mutex_};
        calls_.push_back(std::move(call));
        if (calls_.size() > idle_ && threads_ < max_threads) add_thread();
        call_arrived_.notify_one();
    }

private:
    static constexpr std::size_t max_threads = 512;
    static constexpr auto idle_limit = 10s;

    void add_thread() {
        try {
            std::thread{[this] { serve(); }}.detach();
            ++threads_;
        } catch (const std::system_error& error) {
            // While there is one thread, the call only has to wait for it.
            if (threads_ == 0) panic(fmt::format("cannot start a thread: {}", error.what()));
        }
    }

    void serve() {
        std::unique_lock lock{mutex_};
        while (wait_for_call(lock)) {
            auto call = std::move(calls_.front());
            calls_.pop_front();
            lock.unlock();
            std::exchange(call, nullptr)();
            lock.lock();
        }
        --threads_;
    }

    bool wait_for_call(std::unique_lock<std::mutex>& lock) {
        ++idle_;
        const bool arrived = call_arrived_.wait_for(lock, idle_limit, [this] { return !calls_.empty(); });
        --idle_;
        return arrived;
    }

    std::mutex mutex_;
    std::condition_variable call_arrived_;
    std::deque<std::move_only_function<void()>> calls_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
    Executor agent_strand = asio::make_strand(io);
    BlockingPool blocking_pool;
};

Runtime& runtime() {
    static auto* const instance = new Runtime;
    return *instance;
}

void panic_on_exception(const std::exception_ptr& escaped) {
    try {
        if (escaped) std::rethrow_exception(escaped);
    } catch (const std::exception& error) {
        panic(fmt::format("exception escaped from a task: {}", error.what()));
    }
}

}  // namespace

Result<> start_runtime(std::size_t workers) {
    // A peer that has gone is an error of the write, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        for (std::size_t i = 0; i < workers; ++i) std::thread{[&io = runtime().io] { io.run(); }}.detach();
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return ok;
}

void exit_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

Executor io_executor() {
    return runtime().io.get_executor();
}

Executor make_strand() {
    return asio::make_strand(runtime().io);
}

void spawn(Task<> task) {
    spawn(runtime().agent_strand, std::move(task));
}

void spawn(const Executor& strand, Task<> task) {
    // Posted, because co_spawn alone would start the task inside its caller.
    asio::post(strand, [strand, task = std::move(task)]() mutable {
        asio::co_spawn(strand, std::move(task), &panic_on_exception);
    });
}

void block_on(Task<> task) {
    std::promise<void> done;
    const auto ended = done.get_future();
    asio::co_spawn(runtime().agent_strand, std::move(task),
                   [done = std::move(done)](const std::exception_ptr& escaped) mutable {
                       panic_on_exception(escaped);
                       done.set_value();
                   });
    ended.wait();
}

void spawn_blocking(std::move_only_function<void()> call) {
    runtime().blocking_pool.submit(std::move(call));
}

Task<> detail::run_blocking(std::move_only_function<void()> call) {
    const auto submit = [&call](auto resume) {
        spawn_blocking([&call, resume = std::move(resume)]() mutable {
            call();
            asio::post(std::move(resume));
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(submit, asio::use_awaitable);
    co_await stop_if_cancelled();
}

Task<> detail::run_on_agent_strand(Task<> task) {
    const auto submit = [&task](auto resume) {
        // Posted, as by `spawn`, so that a caller on the agent strand does not run the task inside this call.
        asio::post(runtime().agent_strand, [task = std::move(task), resume = std::move(resume)]() mutable {
            asio::co_spawn(runtime().agent_strand, std::move(task),
                           [resume = std::move(resume)](const std::exception_ptr& escaped) mutable {
                               panic_on_exception(escaped);
                               asio::post(std::move(resume));
                           });
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(submit, asio::use_awaitable);
    co_await stop_if_cancelled();
}

}  // namespace base
