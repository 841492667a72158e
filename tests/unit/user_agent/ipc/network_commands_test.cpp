#include "user_agent/ipc/network_commands.hpp"

#include <gtest/gtest.h>

namespace user_agent::ipc {
namespace {

TEST(RestartTimeout, IsClampedWhenUsableAndTheDefaultOtherwise) {
    const std::pair<std::string_view, Duration> cases[]{
        {"0", 1s},           {"20000", 20s},       {"18446744073709551615", 180s},
        {R"("20000")", 20s}, {R"("+20000")", 20s}, {R"("18446744073709551616")", 45s},
        {"-5", 45s},         {"2.5", 45s},         {"2e4", 45s},
        {R"("-0")", 45s},    {R"("")", 45s},       {"true", 45s},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(read_restart_timeout(*parse_json(fmt::format(R"({{"timeout_ms":{}}})", value))), expected) << value;
    }
    EXPECT_EQ(read_restart_timeout(Json::object()), 45s);
}

}  // namespace
}  // namespace user_agent::ipc
