// What the commands about several tenants make of their requests.
#include "support/support.hpp"
#include "user_agent/ipc/commands/commands.hpp"

namespace user_agent::ipc::commands {
namespace {

ASYNC_TEST(TenantList, OnlyARequestThatIsTakenUpLogsItsNamesThatAreNoText) {
    const support::LogCapture log;
    const Json refused = *parse_json(R"({"tenant_type": "users", "tenants": [1, {}]})");
    const Json accepted = *parse_json(R"({"tenant_type": "USER", "tenants": [1]})");

    EXPECT_EQ(co_await connect_tenants({&refused, {}}),
              (Json{{"connect_tenants", false}, {"reason", "Invalid tenant_type value"}}));
    EXPECT_FALSE(log.contains("not a String"));
    EXPECT_EQ(co_await connect_tenants({&accepted, {}}), (Json{{"tenants", Json::array()}}));
    EXPECT_EQ(log.count("Received an object that is not a String in the connect_tenants IPC command. Ignored"), 1U);
}

ASYNC_TEST(TenantList, EachNameIsDealtWithInItsTurn) {
    const support::LogCapture log;
    const Json mixed = *parse_json(R"({"tenant_type": "service", "tenants": ["ghost", 1, "spectre"]})");
    const auto order = [&](std::string_view command) {
        std::string seen;
        for (const auto& entry : log.entries()) {
            if (entry.message.find(command) == std::string::npos) continue;
            if (entry.message.find("not a String") != std::string::npos) seen += '1';
            if (entry.message.find("ghost") != std::string::npos) seen += 'g';
            if (entry.message.find("spectre") != std::string::npos) seen += 's';
        }
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        return seen;
    };

    const auto connected = co_await connect_tenants({&mixed, {}});
    EXPECT_EQ(connected["tenants"].size(), 2U);
    EXPECT_EQ(order("connect"), "g1s");
    const auto disconnected = co_await disconnect_tenants({&mixed, {}});
    EXPECT_EQ(disconnected["tenants"].size(), 2U);
    EXPECT_EQ(order("disconnect"), "g1s");
}

}  // namespace
}  // namespace user_agent::ipc::commands
