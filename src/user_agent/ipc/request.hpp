// What every command needs: the fields of a request, each with the reason that refuses it, and the common reply.
//
// A command is best written as a function that returns a Result whose failure is the client's reason, and a handler
// that turns it into the reply.
#pragma once

#include <nlohmann/json.hpp>

#include "user_agent/prelude.hpp"
#include "zolvcore/ipc/tables.hpp"

namespace user_agent::ipc {

using namespace zolvcore::ipc;

/// The member of `data` as a text, a boolean or an integer. Fails with `missing` when `data` is no object or lacks the
/// key, and with `invalid` when the value is of another kind or does not fit.
template <class Kind>
Result<Kind> read_field(const Json& data, std::string_view key, std::string_view missing, std::string_view invalid) {
    if (!find_member(data, key)) return fail(std::string{missing});
    std::optional<Kind> value;
    if constexpr (std::same_as<Kind, std::string>) {
        value = text_member(data, key);
    } else if constexpr (std::same_as<Kind, bool>) {
        value = bool_member(data, key);
    } else {
        value = integer_member<Kind>(data, key);
    }
    if (!value) return fail(std::string{invalid});
    return std::move(*value);
}

/// For a field with one reason for both.
template <class Kind>
Result<Kind> read_field(const Json& data, std::string_view key, std::string_view reason) {
    return read_field<Kind>(data, key, reason, reason);
}

/// `{key: success}`, or `{key: failure, "reason": ...}`.
inline Json outcome_reply(std::string_view key, const Result<>& outcome, Json success = true, Json failure = false) {
    if (outcome) return {{key, std::move(success)}};
    return {{key, std::move(failure)}, {"reason", outcome.error().text}};
}

}  // namespace user_agent::ipc
