// The accept loop of a server that any local user can reach, and that none of them may be able to stop.
#pragma once

#include <functional>
#include <memory>

#include "base/async/turns.hpp"
#include "base/net/tcp.hpp"

namespace base {

/// Runs `serve` for each client, as a task of its own on the agent strand. Outlasts failures, such as a lack of
/// descriptors, by pausing; `report` is told the first of each series. Ends only by cancellation.
Task<> accept_forever(TcpListener listener, std::function<Task<>(TcpStreamPtr)> serve,
                      std::function<void(const Error&)> report);

/// The same, for a server that must learn who a client is before it can charge the client to anyone: each client is
/// accepted only once one of the `unidentified` turns is free, and is served with it, to give back once the client is
/// known. Until then the clients wait in the kernel's queue, which holds them in the order they came, whoever they are.
Task<> accept_forever(TcpListener listener, std::shared_ptr<Turns> unidentified,
                      std::function<Task<>(TcpStreamPtr, Turns::Turn)> serve, std::function<void(const Error&)> report);

}  // namespace base
