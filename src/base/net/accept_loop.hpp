// The accept loop of a server that any local user can reach, and that none of them may be able to stop.
#pragma once

#include <functional>
#include <memory>

#include "base/async/turns.hpp"
#include "base/net/tcp.hpp"

namespace base {

/// Runs `serve` for each client, as a task of its own on a strand of its own. Outlasts failures, such as a lack of
/// descriptors, by pausing; `report` is told the first of each series, from the loop's strand. Ends only by
/// cancellation.
///
/// The loop, too, runs on a strand of its own, never waiting for its caller's: the kernel's queue of connects is shared
/// by every user, so it must empty as fast as they come, whoever keeps the rest of the process busy.
///
/// Until a server learns who a client is, it cannot charge the client to anyone: so each client is accepted only once
/// one of the `unidentified` turns is free, and is served with it, to give back once the client is known. Until then
/// the clients wait in the kernel's queue, in the order in which they came, whoever they are.
Task<> accept_forever(TcpListener listener, std::shared_ptr<Turns> unidentified,
                      std::function<Task<>(TcpStreamPtr, Turns::Turn)> serve, std::function<void(const Error&)> report);

}  // namespace base
