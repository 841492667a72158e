// Reads what a person enrols with: an activation code or registration key, and the details of a bulk enrolment.
// NUL separates these on the wire, so none of them may hold one. A failure is the client's reason.
#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"
#include "user_agent/prelude.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace user_agent::ipc::commands {

using network::protocol::transport::BulkEnrollment;

inline constexpr std::size_t enrollment_code_size = 76;

struct EnrollmentToken {
    std::string network;
    std::string code;  ///< Begins with the manager's onion address.
};

/// "<network>/<code>", or a bare code of the default network.
Result<EnrollmentToken> parse_enrollment_token(std::string_view token);

/// Nothing unless the request's "bulk_enrollment" is true.
Result<std::optional<BulkEnrollment>> validate_bulk_enrollment(const Json& data);

/// Refuses the first of these members that is a text with a NUL in it.
Result<> refuse_nul(const Json& data, std::initializer_list<std::string_view> keys);

}  // namespace user_agent::ipc::commands
