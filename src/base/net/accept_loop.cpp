#include "base/net/accept_loop.hpp"

#include "base/async/runtime.hpp"

namespace base {

Task<> accept_forever(TcpListener listener, std::function<Task<>(TcpStreamPtr)> serve,
                      std::function<void(const Error&)> report) {
    constexpr auto pause_after_failure = 100ms;
    bool failing = false;
    while (true) {
        auto client = co_await listener.accept();
        if (client) {
            spawn(serve(std::move(*client)));
        } else {
            if (!failing) report(client.error());
            co_await sleep_for(pause_after_failure);
        }
        failing = !client;
    }
}

}  // namespace base
