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

}  // namespace
}  // namespace user_agent::ipc::commands
