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

ASYNC_TEST(AcceptLoop, AClientThatResetWhileItWaitedInTheQueueIsPassedOverAndTheNextIsTaken) {
    auto listener = TcpListener::bind("127.0.0.1", 0).value();
    listener.listen().value();
    const auto port_of = [](const UniqueFd& socket) {
        ::sockaddr_in address{};
        ::socklen_t size = sizeof address;
        EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<::sockaddr*>(&address), &size), 0);
        return ntohs(address.sin_port);
    };
    // Connected, then reset before the server takes them; and one that stays, and one that only ends its stream.
    for (int gone = 0; gone < 3; ++gone) {
        const UniqueFd resetting = connect_blocking(listener.port());
        const ::linger at_once{.l_onoff = 1, .l_linger = 0};
        CO_ASSERT(::setsockopt(resetting.get(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once) == 0);
    }
    const UniqueFd staying = connect_blocking(listener.port());
    const UniqueFd ending = connect_blocking(listener.port());
    CO_ASSERT(::shutdown(ending.get(), SHUT_WR) == 0);

    const auto first = co_await listener.accept();
    CO_ASSERT(first.has_value());
    EXPECT_EQ((*first)->peer().port(), port_of(staying));
    // What it sent before its end may still be read, and the server's replies to it still reach it.
    const auto second = co_await listener.accept();
    CO_ASSERT(second.has_value());
    EXPECT_EQ((*second)->peer().port(), port_of(ending));
}

}  // namespace base
