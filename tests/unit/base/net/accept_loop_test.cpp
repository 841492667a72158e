#include "base/net/accept_loop.hpp"

#include <netinet/in.h>

#include <thread>

#include "base/async/race.hpp"
#include "support/support.hpp"

namespace base {
namespace {

/// What the loop has handed over: clients are served on strands of their own.
struct Served {
    std::size_t count() {
        const std::lock_guard lock{mutex};
        return clients.size();
    }

    std::mutex mutex;
    std::vector<TcpStreamPtr> clients;
    std::vector<Turns::Turn> unknown;
};

std::function<Task<>(TcpStreamPtr, Turns::Turn)> keep_in(Served& served) {
    return [&served](TcpStreamPtr client, Turns::Turn turn) -> Task<> {
        const std::lock_guard lock{served.mutex};
        served.clients.push_back(std::move(client));
        served.unknown.push_back(std::move(turn));
        co_return;
    };
}

/// A plain blocking connect, which needs no strand.
UniqueFd connect_blocking(std::uint16_t port) {
    UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const ::sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    EXPECT_EQ(::connect(socket.get(), reinterpret_cast<const ::sockaddr*>(&address), sizeof address), 0);
    return socket;
}

}  // namespace

ASYNC_TEST(AcceptLoop, AClientIsAcceptedOnlyOnceATurnForThoseNotYetKnownIsFree) {
    auto listener = TcpListener::bind("127.0.0.1", 0).value();
    listener.listen().value();
    const std::uint16_t port = listener.port();
    Served served;

    const auto clients = [&]() -> Task<> {
        // The kernel completes their connections meanwhile, and holds them in its queue.
        std::vector<TcpStreamPtr> connected;
        for (int client = 0; client < 5; ++client) {
            connected.push_back((co_await TcpStream::connect("127.0.0.1", port)).value());
        }
        const auto settles_at = [&](std::size_t count) -> Task<bool> {
            const bool reached = co_await support::eventually([&] { return served.count() >= count; });
            co_await sleep_for(100ms);
            co_return reached&& served.count() == count;
        };
        EXPECT_TRUE(co_await settles_at(2));
        served.mutex.lock();
        served.unknown.erase(served.unknown.begin());
        served.mutex.unlock();
        EXPECT_TRUE(co_await settles_at(3));
        served.mutex.lock();
        served.unknown.clear();
        served.mutex.unlock();
        EXPECT_TRUE(co_await settles_at(5));
    };
    co_await race(accept_forever(std::move(listener), std::make_shared<Turns>(2), keep_in(served), [](const Error&) {}),
                  clients());
}

ASYNC_TEST(AcceptLoop, ClientsAreAcceptedAndServedWhileTheCallersStrandIsBusy) {
    auto listener = TcpListener::bind("127.0.0.1", 0).value();
    listener.listen().value();
    const std::uint16_t port = listener.port();
    Served served;
    constexpr std::size_t count = 20;

    const auto busy_caller = [&]() -> Task<> {
        // Let the loop begin, then hold this strand, as a long run of other work would, while clients connect.
        co_await sleep_for(50ms);
        std::vector<UniqueFd> connected;
        std::thread clients{[&] {
            for (std::size_t client = 0; client < count; ++client) connected.push_back(connect_blocking(port));
        }};
        const Instant until = Clock::now() + 2s;
        while (served.count() < count && Clock::now() < until) std::this_thread::sleep_for(1ms);
        clients.join();
        EXPECT_EQ(served.count(), count);
    };
    co_await race(
        accept_forever(std::move(listener), std::make_shared<Turns>(count), keep_in(served), [](const Error&) {}),
        busy_caller());
}

}  // namespace base
