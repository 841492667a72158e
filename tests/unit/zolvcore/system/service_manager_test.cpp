#include "zolvcore/system/service_manager.hpp"

#include "base/process.hpp"
#include "support/support.hpp"

using namespace zolvcore;
using namespace zolvcore::system;

namespace {

ServiceDefinition at_an_awkward_path(const support::TemporaryFolder& folder) {
    const Path program = folder.write("my 100%i; (é)/daemon", "#!/bin/sh\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return {"zolvane-network-corp.example", program, {"-f", program.parent_path() / "zolvane.rc"}};
}

}  // namespace

ASYNC_TEST(ServiceFiles, SystemdAcceptsTheUnit) {
    const support::TemporaryFolder folder;
    const Path unit = folder.write("test.service", systemd_unit(at_an_awkward_path(folder)).value());
    const auto verified = co_await run_command({.arguments = {"systemd-analyze", "verify", unit}});
    CO_ASSERT(verified);
    EXPECT_TRUE(verified->succeeded()) << verified->errors;
    EXPECT_THAT(verified->errors, testing::Not(testing::HasSubstr("test.service")));
}

ASYNC_TEST(ServiceFiles, TheOpenRcScriptSurvivesBothRoundsOfTheShell) {
    const support::TemporaryFolder folder;
    const auto definition = at_an_awkward_path(folder);
    const auto script = openrc_script(definition).value() + R"(eval "printf '%s|' $command $command_args")";
    const auto ran = co_await run_command({.arguments = {"sh"}, .input = script});
    CO_ASSERT(ran);
    EXPECT_EQ(ran->output, fmt::format("{}|-f|{}|", definition.program, definition.arguments[1]));
}

TEST(ServiceFiles, TextThatCouldMeanMoreIsRefused) {
    for (const auto write : {systemd_unit, openrc_script}) {
        for (const auto* text : {"/a\nUser=x", "/a\"", "/a'", "/$(a)", "/`a`", "/a\\", "/\xff"}) {
            EXPECT_FALSE(write({"name", text, {}})) << text;
            EXPECT_FALSE(write({"name", "/a", {text}})) << text;
        }
        for (const auto* name : {"", "--all", "..", "a/b", "a*", "a b"}) EXPECT_FALSE(write({name, "/a", {}})) << name;
    }
}

TEST(ServiceFiles, AFailedDaemonIsRestartedAfterFiveSeconds) {
    // As for the agent itself: without a pause, a daemon that dies at once is given up on within a second.
    const ServiceDefinition definition{"zolvane-network-corp.example", "/opt/zolvane/bin/daemon", {}};
    EXPECT_THAT(systemd_unit(definition).value(), testing::HasSubstr("\nRestart=on-failure\nRestartSec=5\n"));
    EXPECT_THAT(openrc_script(definition).value(),
                testing::HasSubstr("\nsupervisor=supervise-daemon\nrespawn_delay=5\n"));
}
