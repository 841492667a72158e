#include "logging/placeholders.hpp"

#include <cstdlib>

#include <re2/re2.h>

#include "base/text.hpp"
#include "logging/time_format.hpp"

namespace logging {

std::string expand_environment(std::string_view text) {
    static const RE2 placeholder{R"((\$ENV\{([\pL\pN_][\pL\pN_.]*)\}))"};
    std::string expanded{text};
    re2::StringPiece rest{text.data(), text.size()};
    for (std::string whole, name; RE2::FindAndConsume(&rest, placeholder, &whole, &name);) {
        if (const auto value = environment_text(name)) expanded = base::replace_all(expanded, whole, *value);
    }
    return expanded;
}

std::string expand_time(std::string_view text) {
    std::string expanded;
    while (const auto opened = base::split_once(text, "$TIME{")) {
        const auto closed = base::split_once(opened->second, "}");
        if (!closed) break;
        expanded.append(opened->first).append(format_time(closed->first));
        text = closed->second;
    }
    return expanded.append(text);
}

std::string expand_placeholders(std::string_view text) {
    return expand_time(expand_environment(text));
}

std::string remove_brace_groups(std::string text) {
    static const RE2 brace_group{R"(\{.*?\})"};
    RE2::GlobalReplace(&text, brace_group, "");
    return text;
}

std::optional<std::string> environment_text(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value || !base::is_utf8(value)) return std::nullopt;
    return value;
}

}  // namespace logging
