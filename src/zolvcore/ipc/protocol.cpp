#include "zolvcore/ipc/protocol.hpp"

#include <algorithm>
#include <vector>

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

namespace {

/// What the allocator takes for a block: its header, rounded up to 16 bytes, and never under 32.
constexpr std::size_t block(std::size_t bytes) {
    return std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}

std::size_t text_held(const std::string& text) {
    // Short texts are kept within the string.
    return text.capacity() > 15 ? block(text.capacity() + 1) : 0;
}

}  // namespace

std::size_t memory_held(const RequestMessage& request) {
    std::size_t held = sizeof(RequestMessage) + text_held(request.command);
    // Without recursion: the parser lets lists nest deeply.
    std::vector<const Json*> pending{&request.message};
    while (!pending.empty()) {
        const Json& value = *pending.back();
        pending.pop_back();
        switch (value.type()) {
            case Json::value_t::object: {
                const auto& members = value.get_ref<const Json::object_t&>();
                held += block(sizeof(Json::object_t));
                for (const auto& [key, member] : members) {
                    // A tree node: its links and colour, then the key and the value.
                    held += block(32 + sizeof(std::string) + sizeof(Json)) + text_held(key);
                    pending.push_back(&member);
                }
                break;
            }
            case Json::value_t::array: {
                const auto& items = value.get_ref<const Json::array_t&>();
                held += block(sizeof(Json::array_t)) + (items.capacity() ? block(items.capacity() * sizeof(Json)) : 0);
                for (const Json& item : items) pending.push_back(&item);
                break;
            }
            case Json::value_t::string:
                held += block(sizeof(std::string)) + text_held(value.get_ref<const std::string&>());
                break;
            case Json::value_t::binary:
                held += block(sizeof(Json::binary_t)) + block(value.get_binary().capacity());
                break;
            default: break;
        }
    }
    return held;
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

void add_requested_subscriptions(const RequestMessage& request, const SubscriptionTable& table,
                                 std::set<std::string>& subscribed) {
    const Json* names = get_subscriptions_array(request.data());
    if (!names) return;
    for (const Json& name : *names) {
        if (name.is_string() && table.contains(name.get<std::string>())) subscribed.insert(name.get<std::string>());
    }
}

bool is_command_line_client(const Json* data) {
    return data && text_member(*data, "type") == "cli";
}

}  // namespace zolvcore::ipc
