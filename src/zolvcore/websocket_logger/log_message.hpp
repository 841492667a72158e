// One record of an access to a published service, as the feed takes it and as a manager is sent it.
#pragma once

#include <optional>
#include <string>

#include "zolvcore/prelude.hpp"

namespace zolvcore::websocket_logger {

/// Only the onion address means anything to the agent.
struct LogMessage {
    std::int64_t time = 0;
    std::string type_;
    std::string organisation_id;
    std::string username;
    std::string ip_address;
    std::string onion_address;
};

/// Takes an object with each of the six keys once, among any others, or an array of the six values in their order.
std::optional<LogMessage> parse_log_message(std::string_view text);

/// The one form that is forwarded: a compact object with the six keys in their order.
std::string to_payload(const LogMessage& message);

}  // namespace zolvcore::websocket_logger
