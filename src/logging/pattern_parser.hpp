// The grammar of a line pattern: plain text, and formatters of the form {name(argument)...:*>min.max}.
//
// "{{", "}}", "((", "))" and a backslash make a special character plain. Parsing never fails: a mistake becomes a
// token of its own, which the encoder shows in its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace logging {

enum class Justify : bool { left, right };

/// Widths count characters, not bytes.
struct FormatParams {
    std::string fill = " ";
    Justify justify = Justify::left;
    std::optional<std::uint16_t> min_width;
    std::optional<std::uint16_t> max_width;
};

struct PatternError {
    std::string message;
};

struct FormatterSpec;
using PatternToken = std::variant<std::string, FormatterSpec, PatternError>;
using PatternTokens = std::vector<PatternToken>;

struct FormatterSpec {
    std::string name;
    std::vector<PatternTokens> arguments;
    FormatParams params;
};

PatternTokens parse_pattern(std::string_view pattern);

}  // namespace logging
