// What any local user can send: requests to the endpoint, before and after the login, and access records.
#include "fuzzing.hpp"
#include "user_agent/ipc/events.hpp"
#include "zolvcore/ipc/protocol.hpp"
#include "zolvcore/websocket_logger/log_message.hpp"

using namespace user_agent;

void fuzz(ByteView input) {
    static const auto subscriptions = user_agent::ipc::subscription_table();
    using namespace zolvcore::ipc;
    const std::string_view text = text_of(input);

    const auto login = read_request(text, "token");
    if (login && (login->command != "connection" || text_member(*login->data(), "ipc_token") != "token")) {
        panic("a request passed without the token");
    }
    if (const auto request = read_request(text, std::nullopt)) {
        std::set<std::string> subscribed;
        std::ignore = subscribe(*request, subscriptions, subscribed);
        std::ignore = is_command_line_client(request->data());
        std::ignore = write_reply(*request, "data", nullptr);
    }

    const auto record = websocket_logger::parse_log_message(text);
    if (record && !websocket_logger::parse_log_message(to_payload(*record))) panic("a record was forwarded malformed");
}
