// Learning that the peer of a TCP connection has gone, without reading from its socket: the kernel has seen the end
// of the peer's stream or a reset, however much the socket still holds unread before them. For a server that is busy
// with what a client asked and reads nothing meanwhile, yet must give back at once what a client that has gone held.
// A TLS peer that closes ends its stream after its close_notify, so it is seen here too.
//
// One descriptor of the kernel's event interface watches every socket, and wakes only the task whose socket has lost
// its peer. Safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/async/async_fd.hpp"
#include "base/async/condition.hpp"

namespace base {

class Departures {
public:
    /// Nothing when the kernel gives no descriptor to watch with.
    static std::unique_ptr<Departures> open();

    /// Ends once the peer of the socket has ended its stream or reset the connection. One wait for each socket at a
    /// time, and the socket stays open until it ends. Never ends when the socket cannot be watched.
    Task<> wait(int socket);

private:
    struct Watch {
        bool gone = false;
        Condition changed;
    };

    explicit Departures(AsyncFd events) : events_(std::move(events)) {}
    /// Hands each departure to its waiter.
    Task<> run();

    AsyncFd events_;
    std::mutex mutex_;
    std::uint64_t last_id_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Watch>> watches_;
};

/// The process's own, opened on first use; nothing when it could not be.
Departures* departures();

/// Whether the peer of the socket has ended its stream or reset the connection by now, as `Departures::wait` would
/// tell: a look that never waits.
bool has_departed(int socket);

/// Whether the peer has reset the connection, or has ended its stream and the socket holds nothing unread: a peer that
/// only ends its stream after what it asks is still to be answered.
bool has_left_nothing_to_answer(int socket);

}  // namespace base
