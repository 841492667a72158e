#include "zolvcore/config/repository.hpp"

#include "support/support.hpp"
#include "zolvcore/config/workspace.hpp"
#include "zolvcore/network/connection/connection.hpp"

namespace zolvcore::config {
namespace {

using enum TenantType;
using testing::ElementsAre;

Task<TenantHandle> add(std::string name, TenantType type, Path path = "/nowhere/gone.conf") {
    auto tenant = make_locked<TenantConfig>(TenantConfig{.name = name, .tenant_type = type, .path = path});
    co_await register_tenant(tenant);
    co_return tenant;
}

ASYNC_TEST(Repository, UsersComeFirstAndANewIdFollowsTheLargestInUse) {
    const auto web = co_await add("same", service);
    const auto alice = co_await add("same", user);
    co_await add("bob", user);
    EXPECT_EQ(co_await find_tenant("same"), alice);
    EXPECT_EQ(co_await find_tenant("Same"), nullptr);

    // Its file is already gone, which counts as removed.
    EXPECT_TRUE(co_await delete_tenant("bob", user, TenantFile::remove));
    EXPECT_EQ((co_await delete_tenant("same", undefined, TenantFile::keep)).error().text, "No such tenant");
    const auto carol = co_await add("carol", user);
    EXPECT_EQ((co_await read_tenant_data(carol))->id, 2U);
    EXPECT_THAT(co_await list_tenants(), ElementsAre(alice, carol, web));
}

ASYNC_TEST(Repository, ATenantWhoseFileCannotBeRemovedStaysButItsConnectionEnds) {
    const support::TemporaryFolder folder;
    const auto tenant = co_await add("alice", user, folder.path());
    const auto connection = make_locked<Connection>(Connection{.host = "127.0.0.1", .port = 1});
    (co_await write_tenant_data(tenant))->connection = connection;
    co_await network::connection::spawn_connection_task(connection);

    const auto deleted = co_await delete_tenant("alice", user, TenantFile::remove);
    EXPECT_THAT(deleted.error().text, testing::StartsWith("Unable to remove tenant from disk "));
    EXPECT_EQ(co_await find_user_tenant("alice"), tenant);
    EXPECT_FALSE(has_live_task(*co_await read_connection(connection)));
}

ASYNC_TEST(Repository, AManagerCannotNameAFileOutsideTheConfigFolder) {
    const auto create = [](std::string name, std::string address = std::string(56, 'm') + ".onion") {
        return create_tenant_from_information(address, "corp.example", {std::move(name), "", ""}, 0, false);
    };
    for (const auto name : {"", "../x", "/etc/x", "a\nb"}) EXPECT_EQ(create(name), nullptr) << name;
    EXPECT_EQ(create("a", std::string(55, 'm') + ".onion"), nullptr);

    const auto tenant = create(".. é_x");
    CO_ASSERT(tenant);
    EXPECT_EQ((co_await read_tenant_data(tenant))->path, *get_config_folder() / ".. é_x.conf");
}

TEST(Workspace, IsTheParentOfTheExecutablesFolder) {
    EXPECT_EQ(workspace_of("/opt/agent/bin/agent").value(), "/opt/agent");
    EXPECT_EQ(workspace_of("/usr/agent").value(), "/");
    EXPECT_EQ(workspace_of("/agent").error().text, "Unable to find workspace folder");
}

}  // namespace
}  // namespace zolvcore::config
