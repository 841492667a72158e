#include "base/net/accept_loop.hpp"

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"

namespace base {
namespace {

Task<> accept_clients(TcpListener listener, std::shared_ptr<Turns> unidentified,
                      std::function<Task<>(TcpStreamPtr, Turns::Turn)> serve,
                      std::function<void(const Error&)> report) {
    constexpr auto pause_after_failure = 100ms;
    bool failing = false;
    while (true) {
        Turns::Turn turn = co_await Turns::take(unidentified);
        auto client = co_await listener.accept();
        if (client) {
            spawn(make_strand(), serve(std::move(*client), std::move(turn)));
        } else {
            if (!failing) report(client.error());
            co_await sleep_for(pause_after_failure);
        }
        failing = !client;
    }
}

}  // namespace

Task<> accept_forever(TcpListener listener, std::shared_ptr<Turns> unidentified,
                      std::function<Task<>(TcpStreamPtr, Turns::Turn)> serve,
                      std::function<void(const Error&)> report) {
    const ScopedTask accepting{make_strand(), accept_clients(std::move(listener), std::move(unidentified),
                                                             std::move(serve), std::move(report))};
    co_await sleep_forever();
}

}  // namespace base
