#include "logging/pattern_encoder.hpp"

#include <unistd.h>

#include <cstdlib>

#include "logging/console_appender.hpp"
#include "logging/time_format.hpp"
#include "support/support.hpp"

using namespace logging;
using testing::MatchesRegex;

namespace {

std::string encode(std::string_view pattern, Level level = Level::info, Styling styling = Styling::plain) {
    const Record record{.level = level, .target = "a::b", .message = "äöü", .module_path = "", .where = {}};
    return PatternEncoder::from_pattern(pattern).encode_record(record, styling);
}

using Cases = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(PatternEncoder, WritesFieldsAtTheirWidths) {
    diagnostic_context()["tenant"] = "acme";
    const Cases cases{
        {"", ""},
        {"{l} {t}: {message}{n}", "INFO a::b: äöü\n"},
        {"{M} {f} {L}", "??? ??? ???"},
        {"{T} {P}", "main " + std::to_string(::getpid())},
        {"{l:>5}|{l:5}|{l:*<7}|{l:0>5}|{m:é>4}|{l:<<5}", " INFO|INFO |INFO***|0INFO|éäöü|INFO<"},
        {"{m:.2}|{m:.}|{m:>8.3}|{m:8.4}", "äö|äöü|   |äöü "},
        {"{({l}-{m}):.6}", "INFO-ä"},
        {R"(\{m\}{{m}}(())\\)", R"({m}{m}()\)"},
        {"{D({m})}|{R({m})}", "|äöü"},
        {"{X(tenant)}|{X(user)(-)}|{X(user)}", "acme|-|"},
        {"{d(%Z)(utc)}", "UTC"},
    };
    for (const auto& [pattern, line] : cases) EXPECT_EQ(encode(pattern), line) << pattern;
}

TEST(PatternEncoder, ShowsEachMistakeInItsPlace) {
    const Cases cases{
        {"{x}", "unknown formatter `x`"},
        {"{é1}", "unknown formatter `é1`"},
        {"{l(a)}", "unexpected arguments"},
        {"{h}", "expected exactly one argument"},
        {"{X}", "missing MDC key"},
        {"{X()}", "invalid MDC key"},
        {"{X(a)({m})}", "invalid MDC default"},
        {"{d(a)(b)(c)}", "expected at most two arguments"},
        {"{d(%H)(UTC)}", "invalid timezone `UTC`"},
        {"{d({m})}", "unexpected formatter"},
        {"{d(%H", "unclosed '('"},
        {"{m x}y", "expected '}'"},
        {"{m:99999999999999999999}", "width out of range"},
        {"}", "unmatched '}'"},
        {")", "unexpected ')'"},
        {"\\", "unexpected '\\'"},
    };
    for (const auto& [pattern, message] : cases) EXPECT_EQ(encode("a" + pattern), "a{ERROR: " + message + "}");
    EXPECT_EQ(encode("a}b"), "a{ERROR: unmatched '}'}b");
}

TEST(PatternEncoder, ColourHasNoWidthAndSurvivesACut) {
    EXPECT_EQ(encode("{h({l}):>6}", Level::error, Styling::ansi), " \x1b[0;31;1mERROR\x1b[0m");
    EXPECT_EQ(encode("{h({l}):.1}", Level::warn, Styling::ansi), "\x1b[0;33mW\x1b[0m");
    EXPECT_EQ(encode("{h({l})}", Level::debug, Styling::ansi), "DEBUG");
    EXPECT_EQ(encode("{h({l})}", Level::error), "ERROR");
}

TEST(TimeFormat, TheDefaultFormCarriesTheLocalOffset) {
    ::setenv("TZ", "XXX+3:30", 1);
    ::tzset();
    const std::chrono::system_clock::time_point time{std::chrono::milliseconds{86'400'025}};
    EXPECT_EQ(format_time("%+ %%+", TimeZone::local, time), "1970-01-01T20:30:00.025000-03:30 %+");
    EXPECT_THAT(encode("{d}"), MatchesRegex(".{10}T.{15}-03:30"));
}

TEST(ConsoleStyling, FollowsTheEnvironmentInOrder) {
    for (const auto* name : {"NO_COLOR", "CLICOLOR_FORCE", "CLICOLOR"}) ::unsetenv(name);
    EXPECT_EQ(console_styling(false), Styling::plain);
    ::setenv("NO_COLOR", "0", 1);
    EXPECT_EQ(console_styling(true), Styling::ansi);
    ::setenv("CLICOLOR", "0", 1);
    EXPECT_EQ(console_styling(true), Styling::plain);
    ::setenv("CLICOLOR_FORCE", "1", 1);
    EXPECT_EQ(console_styling(false), Styling::ansi);
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_EQ(console_styling(true), Styling::plain);
}
