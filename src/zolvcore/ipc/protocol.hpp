// The messages of the endpoint: one JSON request, or one reply, in each. Plain functions, safe on any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "base/net/websocket.hpp"
#include "zolvcore/ipc/tables.hpp"

namespace zolvcore::ipc {

struct RequestMessage {
    std::string command;
    /// The whole object, which has an "id".
    Json message;

    const Json* data() const { return find_member(message, "data"); }
};

/// What ends a session, with a close that says so.
struct Violation {
    WebSocket::CloseCode code;
    std::string reason;
};

/// While there is a `required_token`, the only request that passes is a "connection" that carries it.
std::expected<RequestMessage, Violation> read_request(std::string_view text,
                                                      std::optional<std::string_view> required_token);

/// About what the request holds in memory, read from its text: its values, strings and containers, each with the
/// allocator's own share. A text's parse may take many times its size (an empty object in a list takes about 80 bytes
/// for its 3).
std::size_t memory_held(const RequestMessage& request);

/// The reply with `value` under `key`, which is "data" or "error".
std::string write_reply(const RequestMessage& request, std::string_view key, Json value);

/// Adds the names that the request lists and the table knows to `subscribed`, and yields the reply.
std::string subscribe(const RequestMessage& request, const SubscriptionTable& table, std::set<std::string>& subscribed);

/// Adds to `subscribed` what `subscribe` would, without a reply.
void add_requested_subscriptions(const RequestMessage& request, const SubscriptionTable& table,
                                 std::set<std::string>& subscribed);

/// Judges the data of a "connection". Every other client is a graphical one.
bool is_command_line_client(const Json* data);

}  // namespace zolvcore::ipc
