#include "logging/pattern_parser.hpp"

#include <re2/re2.h>

#include "base/text.hpp"

namespace logging {
namespace {

constexpr std::string_view special_characters = "{}()\\";

class Parser {
public:
    explicit Parser(std::string_view pattern) : rest_(pattern) {}

    PatternTokens all_tokens() {
        PatternTokens tokens;
        while (!rest_.empty()) tokens.push_back(token());
        return tokens;
    }

private:
    PatternToken token() {
        if (!starts_with_special()) return take(rest_.find_first_of(special_characters));

        std::string special = take(1);
        if (special == "\\" && starts_with_special()) return take(1);
        if (special != "\\" && accept(special)) return special;
        if (special == "{") return formatter();
        if (special == "}") return PatternError{"unmatched '}'"};
        return PatternError{fmt::format("unexpected '{}'", special)};
    }

    PatternToken formatter() {
        static const RE2 name{R"(\pL[\pL\pN_]*)"};
        FormatterSpec spec{.name = take(name), .arguments = {}, .params = {}};
        while (accept("(")) {
            auto& argument = spec.arguments.emplace_back();
            while (!accept(")")) {
                if (rest_.empty()) return PatternError{"unclosed '('"};
                argument.push_back(token());
            }
        }
        const bool widths_fit = !accept(":") || read_params(spec.params);
        if (!accept("}")) {
            rest_ = {};
            return PatternError{"expected '}'"};
        }
        if (!widths_fit) return PatternError{"width out of range"};
        return spec;
    }

    bool read_params(FormatParams& params) {
        static const RE2 alignment{"(?s).?[<>]"};
        if (const std::string text = take(alignment); !text.empty()) {
            params.justify = text.ends_with('<') ? Justify::left : Justify::right;
            if (text.size() > 1) params.fill = text.substr(0, text.size() - 1);
        }
        const bool min_fits = read_width(params.min_width);
        const bool max_fits = !accept(".") || read_width(params.max_width);
        return min_fits && max_fits;
    }

    bool read_width(std::optional<std::uint16_t>& width) {
        const std::string digits = take(rest_.find_first_not_of("0123456789"));
        width = base::parse_integer<std::uint16_t>(digits);
        return digits.empty() || width;
    }

    bool starts_with_special() const { return !rest_.empty() && special_characters.contains(rest_.front()); }

    bool accept(std::string_view text) {
        if (!rest_.starts_with(text)) return false;
        rest_.remove_prefix(text.size());
        return true;
    }

    std::string take(std::size_t at_most) {
        const auto taken = rest_.substr(0, at_most);
        rest_.remove_prefix(taken.size());
        return std::string{taken};
    }

    /// What the expression matches at this very place, which may be nothing.
    std::string take(const RE2& expression) {
        re2::StringPiece after{rest_.data(), rest_.size()};
        RE2::Consume(&after, expression);
        return take(rest_.size() - after.size());
    }

    std::string_view rest_;
};

}  // namespace

PatternTokens parse_pattern(std::string_view pattern) {
    return Parser{pattern}.all_tokens();
}

}  // namespace logging
