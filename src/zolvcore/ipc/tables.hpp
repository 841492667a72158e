// What the agent hands to the endpoint: the commands it answers and the events it offers.
#pragma once

#include <map>
#include <set>
#include <string>

#include "base/json.hpp"
#include "zolvcore/ipc/os_user.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::ipc {

/// Stays valid until the handler has ended.
struct IpcRequest {
    /// Null when the request has no "data"; otherwise a value of any kind.
    const Json* data;
    OsUser user;
};

/// Yields the "data" of the reply, refusals included. It runs on the agent strand with no access held, and to its end
/// even if the client leaves.
using IpcCommandHandler = Task<Json> (*)(const IpcRequest&);

using CommandTable = std::map<std::string, IpcCommandHandler>;
/// The names of the events that each subscription carries.
using SubscriptionTable = std::map<std::string, std::set<std::string>>;

struct IpcTables {
    /// The handler of "connection" admits a client by answering `"connected": true`, and must then have taken the
    /// user's slot for a graphical one. The session gives it back.
    CommandTable commands;
    SubscriptionTable subscriptions;
};

}  // namespace zolvcore::ipc
