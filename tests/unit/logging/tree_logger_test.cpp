#include "logging/tree_logger.hpp"

#include <atomic>
#include <thread>

#include "support/support.hpp"

using namespace base;
using namespace logging;

namespace {

class CallingAppender final : public Appender {
public:
    explicit CallingAppender(std::function<Result<>()> call) : call_(std::move(call)) {}
    Result<> append_record(const Record&) override { return call_(); }
    std::string debug_text() const override { return "CallingAppender"; }

private:
    std::function<Result<>()> call_;
};

/// One appender for each letter, which writes that letter to `trail`. "!" fails instead.
std::vector<AppenderEntry> appenders(std::string_view letters, std::string& trail) {
    std::vector<AppenderEntry> entries;
    for (const char letter : letters) {
        entries.push_back({{letter}, std::make_unique<CallingAppender>([letter, &trail]() -> Result<> {
                               if (letter == '!') return fail("disk full");
                               trail += letter;
                               return ok;
                           })});
    }
    return entries;
}

}  // namespace

TEST(TreeLogger, ARecordGoesToTheNearestLoggerAboveItsTarget) {
    std::string trail;
    const std::vector<LoggerEntry> loggers{
        {"a::b::c", Level::warn, {"r"}, true},
        {"a::b", Level::debug, {"x"}, false},
        {"quiet", Level::off, {"x"}, true},
    };
    const TreeLogger tree{LoggingConfig::build(appenders("rx", trail), {Level::info, {"r"}}, loggers).value()};
    EXPECT_EQ(tree.max_level(), Level::debug);

    const std::vector<std::tuple<std::string, Level, std::string>> cases{
        {"", Level::info, "r"},         {"a::c", Level::info, "r"},     {"a::c", Level::debug, ""},
        {"a::b", Level::debug, "x"},    {"a::b::d", Level::debug, "x"}, {"a::b_c", Level::debug, ""},
        {"a::b::c", Level::warn, "rx"}, {"a::b::c", Level::info, ""},   {"quiet::x", Level::error, ""},
    };
    for (const auto& [target, level, reached] : cases) {
        tree.log({level, target, ""});
        EXPECT_EQ(std::exchange(trail, {}), reached) << target;
        EXPECT_EQ(tree.enabled(level, target), !reached.empty()) << target;
    }
}

TEST(TreeLogger, AFailingOrFilteredAppenderCostsTheOthersNothing) {
    std::string trail;
    auto entries = appenders("!ab", trail);
    const auto always = [](Verdict verdict) { return [verdict](const Record&) { return verdict; }; };
    entries[1].filters = {always(Verdict::neutral), always(Verdict::reject)};
    entries[2].filters = {always(Verdict::accept), always(Verdict::reject)};
    const TreeLogger tree{LoggingConfig::build(std::move(entries), {Level::info, {"!", "a", "b"}}, {}).value()};

    testing::internal::CaptureStderr();
    tree.log({Level::info, "", ""});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "scrivell: disk full\n");
    EXPECT_EQ(trail, "b");
}

TEST(LoggingConfig, EveryMistakeIsListed) {
    std::string trail;
    EXPECT_EQ(LoggingConfig::build(appenders("aa", trail), {Level::info, {"b"}}, {}).error().text,
              "Configuration errors: [\n    DuplicateAppenderName(\n        \"a\",\n    ),\n"
              "    NonexistentAppender(\n        \"b\",\n    ),\n]");
    for (const auto* name : {"", "a:b", "a:::b", "a::::b", "a::"}) EXPECT_FALSE(LoggingConfig::build({}, {}, {{name}}));
    EXPECT_FALSE(LoggingConfig::build({}, {}, {{"a"}, {"a"}}));
    EXPECT_TRUE(LoggingConfig::build({}, {}, {{"::a"}}));
}

TEST(LoggingHandle, ReplacingTheConfigurationUnderAThreadThatLogsLosesNoRecord) {
    std::string trail;
    const auto config = [&] { return LoggingConfig::build(appenders("a", trail), {Level::info, {"a"}}, {}).value(); };
    LoggingHandle handle{config()};
    std::atomic done = false;
    std::thread writer{[&] {
        for (int i = 0; i < 10'000; ++i) handle.log({Level::info, "", ""});
        done = true;
    }};
    while (!done) handle.replace_config(config());
    writer.join();
    EXPECT_EQ(trail.size(), 10'000U);
}
