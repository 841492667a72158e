#include "user_agent/hosts_file/hosts_file.hpp"

#include "support/support.hpp"
#include "zolvcore/service/service_handler.hpp"
#include "zolvcore/state.hpp"

namespace user_agent::hosts_file {
namespace {

Task<> declare(std::string name) {
    EXPECT_TRUE((co_await service_handler_write())->add_service({.onion_address = "a", .address = name}));
}

Task<> declare_and_update(std::string name, Path path) {
    co_await declare(name);
    co_await update_hosts_file(path);
}

ASYNC_TEST(HostsFile, KeepsEveryUnmarkedLineAndIsStable) {
    const support::TemporaryFolder folder;
    co_await declare("wiki");
    co_await declare("db1");
    co_await declare("evil\n6.6.6.6 bank");
    const std::string block = "\r\n44.10.0.4 db1 # Zolvane entry\n44.10.0.3 wiki # Zolvane entry\n";

    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1 localhost\n", "127.0.0.1 localhost"},
        {"127.0.0.1 localhost", "127.0.0.1 localhost"},
        {"", ""},
        {"a\r\n\n# é\n44.10.0.9 gone # Zolvane entry\nadded later\n\n", "a\n\n# é\nadded later\n"},
    };
    for (const auto& [before, kept] : cases) {
        const Path hosts = folder.write("hosts", before);
        for (int round = 0; round < 2; ++round) {
            co_await update_hosts_file(hosts);
            EXPECT_EQ(read_file(hosts), kept + block);
        }
    }
}

ASYNC_TEST(HostsFile, AFileThatCannotBeReadIsLeftAlone) {
    const support::TemporaryFolder folder;
    const support::LogCapture log;

    co_await update_hosts_file(folder / "missing");
    co_await update_hosts_file(folder.write("binary", "\xff\n"));

    EXPECT_FALSE(path_exists(folder / "missing"));
    EXPECT_EQ(read_file(folder / "binary"), "\xff\n");
    EXPECT_EQ(log.count("Unable to build hosts file as get_template failed"), 2);
}

ASYNC_TEST(HostsFile, OverlappingUpdatesEndWithTheLatestTable) {
    const support::TemporaryFolder folder;
    const Path hosts = folder.write("hosts", "mine\n");
    std::vector<Task<>> updates;
    for (const char* name : {"a", "b", "c"}) updates.push_back(declare_and_update(name, hosts));

    co_await join_all(std::move(updates));

    EXPECT_EQ(read_file(hosts),
              "mine\r\n44.10.0.3 a # Zolvane entry\n44.10.0.4 b # Zolvane entry\n44.10.0.5 c # Zolvane entry\n");
}

}  // namespace
}  // namespace user_agent::hosts_file
