#include "base/net/accept_loop.hpp"

#include "base/async/race.hpp"
#include "support/support.hpp"

namespace base {

ASYNC_TEST(AcceptLoop, AClientIsAcceptedOnlyOnceATurnForThoseNotYetKnownIsFree) {
    auto listener = TcpListener::bind("127.0.0.1", 0).value();
    listener.listen().value();
    const std::uint16_t port = listener.port();
    std::vector<TcpStreamPtr> served;
    std::vector<Turns::Turn> unknown;
    const auto serve = [&](TcpStreamPtr client, Turns::Turn turn) -> Task<> {
        served.push_back(std::move(client));
        unknown.push_back(std::move(turn));
        co_return;
    };

    const auto clients = [&]() -> Task<> {
        // The kernel completes their connections meanwhile, and holds them in its queue.
        std::vector<TcpStreamPtr> connected;
        for (int client = 0; client < 5; ++client) {
            connected.push_back((co_await TcpStream::connect("127.0.0.1", port)).value());
        }
        const auto settles_at = [&](std::size_t count) -> Task<bool> {
            const bool reached = co_await support::eventually([&] { return served.size() >= count; });
            co_await sleep_for(100ms);
            co_return reached&& served.size() == count;
        };
        EXPECT_TRUE(co_await settles_at(2));
        unknown.erase(unknown.begin());
        EXPECT_TRUE(co_await settles_at(3));
        unknown.clear();
        EXPECT_TRUE(co_await settles_at(5));
    };
    co_await race(accept_forever(std::move(listener), std::make_shared<Turns>(2), serve, [](const Error&) {}),
                  clients());
}

}  // namespace base
