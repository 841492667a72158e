#include "logging/console_appender.hpp"

#include "support/support.hpp"

using namespace logging;

TEST(ConsoleAppender, WritesToTheChosenStreamUnlessToldToDiscard) {
    const auto append = [](std::string_view message, ConsoleOptions options) {
        ConsoleAppender appender{PatternEncoder::from_pattern("{m}"), options};
        EXPECT_TRUE(appender.append_record({Level::info, "", message}));
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    append("out", {});
    append("err", {.stream = ConsoleStream::error});
    append("discarded", {.do_write = false});
    const auto errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "out");
    EXPECT_EQ(errors, "err");
}
