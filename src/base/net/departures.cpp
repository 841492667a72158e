#include "base/net/departures.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <array>

#include "base/async/runtime.hpp"
#include "base/at_end.hpp"

namespace base {

std::unique_ptr<Departures> Departures::open() {
    auto events = AsyncFd::adopt(UniqueFd{::epoll_create1(EPOLL_CLOEXEC)});
    if (!events) return nullptr;
    std::unique_ptr<Departures> departures{new Departures{std::move(*events)}};
    spawn(make_strand(), departures->run());
    return departures;
}

Task<> Departures::wait(int socket) {
    const auto watch = std::make_shared<Watch>();
    std::uint64_t id = 0;
    {
        const std::lock_guard lock{mutex_};
        id = ++last_id_;
        watches_.emplace(id, watch);
    }
    const auto forget = [this, id, socket](bool registered) {
        if (registered) ::epoll_ctl(events_.get(), EPOLL_CTL_DEL, socket, nullptr);
        const std::lock_guard lock{mutex_};
        watches_.erase(id);
    };
    // Only the end of the peer's stream, besides the error and hang-up that the kernel always reports: what the peer
    // sends before it is none of this wait's business. Once, for a socket that has lost its peer stays so.
    ::epoll_event interest{.events = EPOLLRDHUP | EPOLLONESHOT, .data = {.u64 = id}};
    if (::epoll_ctl(events_.get(), EPOLL_CTL_ADD, socket, &interest) != 0) {
        forget(false);
        co_return co_await sleep_forever();
    }
    const AtEnd registered{[&] { forget(true); }};
    co_await watch->changed.wait_until([&] {
        const std::lock_guard lock{mutex_};
        return watch->gone;
    });
}

Task<> Departures::run() {
    std::array<::epoll_event, 64> ready{};
    while (true) {
        co_await events_.readable();
        int count = 0;
        do {
            count = ::epoll_wait(events_.get(), ready.data(), static_cast<int>(ready.size()), 0);
            for (int i = 0; i < count; ++i) {
                // Copied out: the kernel's record is packed, so its field may lie where no reference can.
                const std::uint64_t id = ready[i].data.u64;
                std::shared_ptr<Watch> watch;
                {
                    const std::lock_guard lock{mutex_};
                    // A wait that has ended meanwhile is no longer there.
                    const auto found = watches_.find(id);
                    if (found == watches_.end()) continue;
                    watch = found->second;
                    watch->gone = true;
                }
                watch->changed.notify_all();
            }
        } while (count == static_cast<int>(ready.size()));
    }
}

Departures* departures() {
    static const auto* const opened = new std::unique_ptr<Departures>{Departures::open()};
    return opened->get();
}

bool has_departed(int socket) {
    ::pollfd watched{.fd = socket, .events = POLLRDHUP, .revents = 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool has_left_nothing_to_answer(int socket) {
    ::pollfd watched{.fd = socket, .events = POLLRDHUP, .revents = 0};
    if (::poll(&watched, 1, 0) <= 0) return false;
    if ((watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    int unread = 0;
    return (watched.revents & POLLRDHUP) != 0 && ::ioctl(socket, FIONREAD, &unread) == 0 && unread == 0;
}

}  // namespace base
