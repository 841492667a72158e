/*
 * Runs tasks side by side and resumes the caller only when those that were started have ended,
 * even after a cancellation. `run_together` hands the tasks to a `Group`, which spawns them on the
 * caller's own strand, so its plain fields need no lock. A failure, a cancelled caller or, with
 * `Finish::first`, the first task to end cancels the rest. A `ScopedTask` races its task against a
 * channel whose sender it holds, so dropping the sender cuts the task.
 */
#include "base/async/race.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"

namespace base {
namespace {

namespace asio = boost::asio;

/// Tasks that run side by side on one strand, and are cancelled together.
class Group : public std::enable_shared_from_this<Group> {
public:
    Group(std::size_t size, detail::Finish finish) : members_(size), finish_(finish) {}

    void start(const Executor& strand, std::vector<Task<>> tasks, std::move_only_function<void()> on_end) {
        on_end_ = std::move(on_end);
        for (std::size_t i = 0; i < tasks.size() && !cancelled_; ++i) {
            ++unfinished_;
            members_[i].running = true;
            // The pointer in each handler keeps the group, and the signal its task is bound to,
            // alive until that task has ended.
            const auto ended = [self = shared_from_this()](const std::exception_ptr&) { self->count_down(); };
            asio::co_spawn(strand, run(members_[i], std::move(tasks[i])),
                           asio::bind_cancellation_slot(members_[i].cancellation.slot(), ended));
        }
        // Without the count that `start` holds until here, a task that ends during the loop could
        // bring it to zero and resume the caller too early. With no tasks, it goes from 1 to 0
        // here and the group ends at once.
        count_down();
    }

    void cancel() {
        if (std::exchange(cancelled_, true)) return;
        for (Member& member : members_) {
            if (member.running) member.cancellation.emit(asio::cancellation_type::terminal);
        }
    }

    /// What a task threw of its own accord, as opposed to by being cancelled.
    std::exception_ptr failure() const { return failure_; }

private:
    struct Member {
        asio::cancellation_signal cancellation;
        bool running = false;
    };

    Task<> run(Member& member, Task<> task) {
        try {
            co_await std::move(task);
        } catch (...) {
            // After a cancellation an exception may be no more than its effect, so it is dropped.
            // A failure cancels the group just below, so the first one is the one kept.
            if (!cancelled_) failure_ = std::current_exception();
        }
        member.running = false;
        if (finish_ == detail::Finish::first || failure_) cancel();
    }

    void count_down() {
        if (--unfinished_ == 0) std::exchange(on_end_, nullptr)();
    }

    std::vector<Member> members_;
    detail::Finish finish_;
    std::size_t unfinished_ = 1;  // `start` itself counts.
    bool cancelled_ = false;
    std::exception_ptr failure_;
    std::move_only_function<void()> on_end_;
};

Task<> run_until_cut(Task<> task, Receiver<std::monostate> lifeline) {
    co_await race(lifeline.receive(), std::move(task));
}

}  // namespace

Task<> detail::run_together(std::vector<Task<>> tasks, Finish finish) {
    const auto group = std::make_shared<Group>(tasks.size(), finish);
    const auto start = [&](auto resume) {
        if (auto slot = asio::get_associated_cancellation_slot(resume); slot.is_connected()) {
            slot.assign([&group](asio::cancellation_type) { group->cancel(); });
        }
        const Executor strand = asio::get_associated_executor(resume);
        group->start(strand, std::move(tasks),
                     [resume = std::move(resume)]() mutable { asio::post(std::move(resume)); });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(start, asio::use_awaitable);
    // A task's own failure takes precedence over the caller's cancellation, which `start` reports
    // by no error and which therefore has to be looked for afterwards.
    if (group->failure()) std::rethrow_exception(group->failure());
    co_await stop_if_cancelled();
}

ScopedTask::ScopedTask(Task<> task) {
    spawn(cut_when_gone(std::move(task)));
}

ScopedTask::ScopedTask(const Executor& strand, Task<> task) {
    spawn(strand, cut_when_gone(std::move(task)));
}

// Not a coroutine itself, so `lifeline_` is set before the task is spawned, and the spawned frame
// holds no pointer to this object.
Task<> ScopedTask::cut_when_gone(Task<> task) {
    auto [sender, receiver] = make_channel<std::monostate>(1);
    lifeline_ = std::make_shared<Sender<std::monostate>>(std::move(sender));
    return run_until_cut(std::move(task), std::move(receiver));
}

}  // namespace base
