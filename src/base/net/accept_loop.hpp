// The accept loop of a server that any local user can reach, and that none of them may be able to stop.
#pragma once

#include <functional>

#include "base/net/tcp.hpp"

namespace base {

/// Runs `serve` for each client, as a task of its own on the agent strand. Outlasts failures, such as a lack of
/// descriptors, by pausing; `report` is told the first of each series. Ends only by cancellation.
Task<> accept_forever(TcpListener listener, std::function<Task<>(TcpStreamPtr)> serve,
                      std::function<void(const Error&)> report);

}  // namespace base
