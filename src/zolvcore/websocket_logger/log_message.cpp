#include "zolvcore/websocket_logger/log_message.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace zolvcore::websocket_logger {
namespace {

constexpr std::array keys{"time", "type_", "organisation_id", "username", "ip_address", "onion_address"};

/// A parsed object has forgotten that a key came twice, so its text, known to be valid, is read again.
std::size_t count_known_keys(std::string_view object_text) {
    std::size_t count = 0;
    std::ignore = Json::parse(object_text, [&](int depth, Json::parse_event_t event, const Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key) {
            count += std::ranges::count(keys, parsed.get<std::string>());
        }
        return depth == 0;
    });
    return count;
}

/// The values of the fields in their order, from either form.
std::optional<Json::array_t> field_values(std::string_view text) {
    const auto document = parse_json(text);
    if (!document) return std::nullopt;
    if (document->is_array()) return document->get<Json::array_t>();
    if (count_known_keys(text) != keys.size()) return std::nullopt;

    Json::array_t values;
    for (const auto* key : keys) values.push_back(document->value(key, Json{}));
    return values;
}

}  // namespace

std::optional<LogMessage> parse_log_message(std::string_view text) {
    const auto values = field_values(text);
    if (!values || values->size() != keys.size()) return std::nullopt;
    const auto time = as_integer(values->front());
    if (!time || !std::all_of(values->begin() + 1, values->end(), std::mem_fn(&Json::is_string))) return std::nullopt;

    const auto text_at = [&](std::size_t index) { return values->at(index).get<std::string>(); };
    return LogMessage{*time, text_at(1), text_at(2), text_at(3), text_at(4), text_at(5)};
}

std::string to_payload(const LogMessage& message) {
    return to_json_text(OrderedJson{
        {"time", message.time},
        {"type_", message.type_},
        {"organisation_id", message.organisation_id},
        {"username", message.username},
        {"ip_address", message.ip_address},
        {"onion_address", message.onion_address},
    });
}

}  // namespace zolvcore::websocket_logger
