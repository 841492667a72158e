#include "user_agent/ipc/commands/enrollment_token.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "build_settings.hpp"
#include "zolvcore/networks_handler/network_identifier.hpp"

namespace user_agent::ipc::commands {
namespace {

constexpr std::size_t max_field_size = 100;

Result<> check_person(const BulkEnrollment& bulk) {
    if (bulk.user_id.empty() || bulk.user_id.size() > max_field_size || !is_alphanumeric_or(bulk.user_id, "._")) {
        return fail("Provided user id is not correctly formatted");
    }
    if (!bulk.email.contains('@') || bulk.email.size() > max_field_size || bulk.email.contains('\0')) {
        return fail("Provided email is not correctly formatted");
    }
    if (bulk.firstname.size() > max_field_size || bulk.lastname.size() > max_field_size) {
        return fail("Provided firstname or lastname is too long");
    }
    return ok;
}

}  // namespace

Result<EnrollmentToken> parse_enrollment_token(std::string_view token) {
    std::pair<std::string_view, std::string_view> parts{build_settings::default_network, token};
    if (token.size() > enrollment_code_size) parts = split_once(token, "/").value_or(parts);

    const auto [network, code] = parts;
    if (code.size() != enrollment_code_size || code.contains('\0') ||
        !networks_handler::check_network_identifier(network)) {
        return fail("Token is bad formatted");
    }
    return EnrollmentToken{std::string{network}, std::string{code}};
}

Result<std::optional<BulkEnrollment>> validate_bulk_enrollment(const Json& data) {
    if (bool_member(data, "bulk_enrollment") != true) return std::nullopt;

    const auto field = [&](std::string_view key) { return std::string{trim(text_member(data, key).value_or(""))}; };
    BulkEnrollment bulk{field("user_id"), field("email"), field("firstname"), field("lastname"), field("request_key")};
    if (const auto valid = check_person(bulk); !valid) return fail(valid.error());
    if (const auto clean = refuse_nul(data, {"firstname", "lastname", "request_key"}); !clean) {
        return fail(clean.error());
    }
    if (bulk.request_key.empty()) {
        const auto uuid = random_uuid();
        if (!uuid) return fail(uuid.error());
        bulk.request_key = *uuid;
    }
    return bulk;
}

Result<> refuse_nul(const Json& data, std::initializer_list<std::string_view> keys) {
    for (const std::string_view key : keys) {
        if (text_member(data, key).value_or("").contains('\0')) {
            return fail("Provided {} is not correctly formatted", key);
        }
    }
    return ok;
}

}  // namespace user_agent::ipc::commands
