// The placeholders of a log path. One that is malformed, or has no value, stays in the text as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace logging {

/// Replaces "$ENV{NAME}" by the environment variable.
std::string expand_environment(std::string_view text);
/// Replaces "$TIME{FORMAT}" by the local time.
std::string expand_time(std::string_view text);
/// Both, in that order.
std::string expand_placeholders(std::string_view text);

/// Removes everything from a "{" to the next "}" of the same line.
std::string remove_brace_groups(std::string text);

/// Nothing when the variable is not set, or its value is not UTF-8.
std::optional<std::string> environment_text(const std::string& name);

}  // namespace logging
