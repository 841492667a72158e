#include "logging/pattern_encoder.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>

#include "base/overloaded.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "logging/level_name.hpp"
#include "logging/pattern_parser.hpp"
#include "logging/time_format.hpp"

namespace logging {
namespace {

using base::fail;
using base::Result;
using Arguments = std::vector<PatternTokens>;

PatternElement compile(const PatternTokens& tokens);

std::string error_text(std::string_view message) {
    return fmt::format("{{ERROR: {}}}", message);
}

PatternElement fixed_text(std::string text) {
    return [text = std::move(text)](const Record&) { return text; };
}

std::string or_unknown(std::string_view text) {
    return std::string{text.empty() ? "???" : text};
}

std::string level_text(const Record& record) {
    return std::string{level_name(record.level)};
}

std::string message_text(const Record& record) {
    return std::string{record.message};
}

std::string target_name(const Record& record) {
    return std::string{record.target};
}

std::string module_path(const Record& record) {
    return or_unknown(record.module_path);
}

std::string source_file(const Record& record) {
    return or_unknown(record.where.file_name());
}

std::string source_line(const Record& record) {
    return or_unknown(record.where.line() == 0 ? "" : std::to_string(record.where.line()));
}

std::string thread_name(const Record&) {
    std::array<char, 16> name{};
    ::pthread_getname_np(::pthread_self(), name.data(), name.size());
    // A thread that nobody has named bears the program's name.
    const auto program = std::string_view{program_invocation_short_name}.substr(0, name.size() - 1);
    if (name.data() != program) return name.data();
    return ::gettid() == ::getpid() ? "main" : "unnamed";
}

std::string thread_handle(const Record&) {
    return std::to_string(::pthread_self());
}

std::string process_number(const Record&) {
    return std::to_string(::getpid());
}

std::string line_end(const Record&) {
    return "\n";
}

template <auto field>
Result<PatternElement> plain(const Arguments& arguments) {
    if (!arguments.empty()) return fail("unexpected arguments");
    return field;
}

Result<PatternElement> group(const Arguments& arguments) {
    if (arguments.size() != 1) return fail("expected exactly one argument");
    return compile(arguments.front());
}

Result<PatternElement> hidden_group(const Arguments& arguments) {
    const auto content = group(arguments);
    return content ? fixed_text("") : content;
}

std::optional<TextStyle> style_of(Level level) {
    switch (level) {
        case Level::error: return TextStyle{.text = TermColor::red, .intense = true};
        case Level::warn: return TextStyle{.text = TermColor::yellow};
        case Level::info: return TextStyle{.text = TermColor::green};
        case Level::trace: return TextStyle{.text = TermColor::cyan};
        default: return std::nullopt;
    }
}

Result<PatternElement> level_colour(const Arguments& arguments) {
    const auto content = group(arguments);
    if (!content) return content;
    return [content = *content](const Record& record) {
        const auto style = style_of(record.level);
        if (!style) return content(record);
        StyledText text{*style};
        text += content(record);
        text += TextStyle{};
        return text;
    };
}

/// Null unless the argument begins with a token of that kind.
template <class Kind>
const Kind* first_token(const PatternTokens& argument) {
    return argument.empty() ? nullptr : std::get_if<Kind>(&argument.front());
}

std::string time_format_of(const PatternTokens& argument) {
    const base::Overloaded as_text{
        [](const std::string& text) { return text; },
        [](const FormatterSpec&) { return error_text("unexpected formatter"); },
        [](const PatternError& error) { return error_text(error.message); },
    };
    std::string format;
    for (const auto& token : argument) format += std::visit(as_text, token);
    return format;
}

Result<TimeZone> time_zone_of(const PatternTokens& argument) {
    const auto* name = first_token<std::string>(argument);
    if (!name) return fail("invalid timezone");
    if (*name == "utc") return TimeZone::utc;
    if (*name == "local") return TimeZone::local;
    return fail("invalid timezone `{}`", *name);
}

Result<PatternElement> timestamp(const Arguments& arguments) {
    if (arguments.size() > 2) return fail("expected at most two arguments");
    const auto format = arguments.empty() ? "%+" : time_format_of(arguments[0]);
    const auto zone = arguments.size() == 2 ? time_zone_of(arguments[1]) : TimeZone::local;
    if (!zone) return fail(zone.error());
    return [format, zone = *zone](const Record&) { return format_time(format, zone); };
}

Result<std::string> context_text_of(const PatternTokens& argument, std::string_view role) {
    if (const auto* text = first_token<std::string>(argument)) return *text;
    if (const auto* error = first_token<PatternError>(argument)) return fail(error->message);
    return fail("invalid MDC {}", role);
}

Result<PatternElement> context_value(const Arguments& arguments) {
    if (arguments.size() > 2) return fail("expected at most two arguments");
    if (arguments.empty()) return fail("missing MDC key");
    const auto key = context_text_of(arguments[0], "key");
    if (!key) return fail(key.error());
    const auto fallback = arguments.size() == 2 ? context_text_of(arguments[1], "default") : "";
    if (!fallback) return fail(fallback.error());
    return [key = *key, fallback = *fallback](const Record&) {
        const auto found = diagnostic_context().find(key);
        return found == diagnostic_context().end() ? fallback : found->second;
    };
}

struct Formatter {
    std::string_view short_name;
    std::string_view long_name;
    Result<PatternElement> (*compile)(const Arguments&);
};

constexpr Formatter formatters[] = {
    {"d", "date", timestamp},
    {"l", "level", plain<level_text>},
    {"m", "message", plain<message_text>},
    {"M", "module", plain<module_path>},
    {"f", "file", plain<source_file>},
    {"L", "line", plain<source_line>},
    {"T", "thread", plain<thread_name>},
    {"I", "thread_id", plain<thread_handle>},
    {"P", "pid", plain<process_number>},
    {"i", "tid", plain<thread_handle>},
    {"t", "target", plain<target_name>},
    {"n", "n", plain<line_end>},
    {"", "", group},
    {"h", "highlight", level_colour},
    {"D", "debug", hidden_group},
    {"R", "release", group},
    {"X", "mdc", context_value},
};

StyledText fit_to_width(StyledText text, const FormatParams& params) {
    if (params.min_width) {
        std::string padding;
        for (auto width = text.width(); width < *params.min_width; ++width) padding += params.fill;
        StyledText other{std::move(padding)};
        if (params.justify == Justify::right) std::swap(text, other);
        text += std::move(other);
    }
    if (params.max_width) text.cut_to(*params.max_width);
    return text;
}

PatternElement compile_formatter(const FormatterSpec& spec) {
    for (const Formatter& formatter : formatters) {
        if (spec.name != formatter.short_name && spec.name != formatter.long_name) continue;
        const auto element = formatter.compile(spec.arguments);
        if (!element) return fixed_text(error_text(element.error().text));
        return [element = *element, params = spec.params](const Record& record) {
            return fit_to_width(element(record), params);
        };
    }
    return fixed_text(error_text(fmt::format("unknown formatter `{}`", spec.name)));
}

PatternElement compile(const PatternTokens& tokens) {
    const base::Overloaded compile_token{
        [](const std::string& text) { return fixed_text(text); },
        [](const FormatterSpec& spec) { return compile_formatter(spec); },
        [](const PatternError& error) { return fixed_text(error_text(error.message)); },
    };
    std::vector<PatternElement> elements;
    for (const auto& token : tokens) elements.push_back(std::visit(compile_token, token));
    return [elements = std::move(elements)](const Record& record) {
        StyledText text;
        for (const auto& element : elements) text += element(record);
        return text;
    };
}

}  // namespace

PatternEncoder PatternEncoder::from_pattern(std::string_view pattern) {
    return PatternEncoder{pattern, compile(parse_pattern(pattern))};
}

std::string PatternEncoder::encode_record(const Record& record, Styling styling) const {
    return line_(record).render(styling);
}

std::string PatternEncoder::debug_text() const {
    return fmt::format("PatternEncoder {{ pattern: {} }}", base::in_quotes(pattern_));
}

std::map<std::string, std::string>& diagnostic_context() {
    thread_local std::map<std::string, std::string> context;
    return context;
}

}  // namespace logging
