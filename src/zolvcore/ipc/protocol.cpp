#include "zolvcore/ipc/protocol.hpp"

#include "base/crypto.hpp"
#include "base/json.hpp"

namespace zolvcore::ipc {
namespace {

constexpr logging::Target log{"zolvcore::ipc::server::server"};

/// Each entry gets an answer many times its own size, so the longest list that fits a message would take gigabytes.
constexpr std::size_t most_subscription_entries = 4096;

auto malformed(std::string reason) {
    return std::unexpected{Violation{WebSocket::CloseCode::protocol_error, std::move(reason)}};
}

auto forbidden(std::string reason) {
    return std::unexpected{Violation{WebSocket::CloseCode::policy_violation, std::move(reason)}};
}

bool check_ipc_token(const Json* data, std::string_view token) {
    const auto offered = data ? text_member(*data, "ipc_token") : std::nullopt;
    return offered && equal_secrets(bytes_of(*offered), bytes_of(token));
}

const Json* get_subscriptions_array(const Json* data) {
    const Json* names = data ? find_member(*data, "subscriptions") : nullptr;
    return names && names->is_array() && names->size() <= most_subscription_entries ? names : nullptr;
}

Json subscribe_to(const Json& name, const SubscriptionTable& table, std::set<std::string>& subscribed) {
    Json outcome{{"result", false}, {"subscription_name", name}};
    if (!name.is_string()) {
        outcome["reason"] = "Invalid entry; expected a string.";
    } else if (!table.contains(name.get<std::string>())) {
        outcome["reason"] = "Subscription does not exist";
    } else {
        subscribed.insert(name.get<std::string>());
        outcome["result"] = true;
    }
    return outcome;
}

}  // namespace

std::expected<RequestMessage, Violation> read_request(std::string_view text,
                                                      std::optional<std::string_view> required_token) {
    auto message = parse_json(text);
    if (!message) {
        // Never the text itself, which may hold the token or a key.
        log.error("Received a WebSocket message with an invalid Json format: {} bytes", text.size());
        return malformed("Invalid JSON format");
    }
    auto command = text_member(*message, "command");
    if (!command) return malformed("Missing 'command' required field");
    if (!message->contains("id")) return malformed("Missing 'id' required field");

    RequestMessage request{std::move(*command), std::move(*message)};
    if (required_token) {
        if (request.command != "connection") return forbidden("IPC session is not authenticated");
        if (!check_ipc_token(request.data(), *required_token)) return forbidden("Invalid IPC authentication token");
    }
    return request;
}

std::string write_reply(const RequestMessage& request, std::string_view key, Json value) {
    Json reply{{"command", request.command}, {"id", request.message.at("id")}};
    reply[key] = std::move(value);
    return to_json_text(reply);
}

std::string subscribe(const RequestMessage& request, const SubscriptionTable& table,
                      std::set<std::string>& subscribed) {
    const Json* names = get_subscriptions_array(request.data());
    if (!names) return write_reply(request, "error", "Invalid or missing 'subscriptions' field in data");

    Json outcomes = Json::array();
    for (const Json& name : *names) outcomes.push_back(subscribe_to(name, table, subscribed));
    return write_reply(request, "data", {{"subscriptions", std::move(outcomes)}});
}

bool is_command_line_client(const Json* data) {
    return data && text_member(*data, "type") == "cli";
}

}  // namespace zolvcore::ipc
