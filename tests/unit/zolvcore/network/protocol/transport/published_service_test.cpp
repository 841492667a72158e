#include "base/crypto.hpp"
#include "base/net/tcp.hpp"
#include "link.hpp"
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"
#include "zolvcore/network/protocol/network_folder_on_disk.hpp"
#include "zolvcore/network/protocol/transport/cell/service_configuration.hpp"
#include "zolvcore/network/protocol/transport/cell/user_lists.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"
#include "zolvcore/tunnel/tunnel.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

using enum CellCommand;
using testing::AllOf;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

const std::string key = to_base64(Bytes(32, 1));

std::string user_list(const Lines& names) {
    std::string list;
    for (const auto& name : names) list += name + '\0' + (name == "bad" ? "AAAA" : key) + '\0';
    return list;
}

/// Takes what is queued for the daemon, with "KEY" for the key and without the random flags.
Task<Lines> daemon_commands() {
    const auto networks = co_await write_networks();
    Lines commands;
    for (const auto& command : std::exchange(networks->at("corp.example").command_queue, {})) {
        auto line = replace_all(command.raw_command, key, "KEY");
        if (line.starts_with("ADD_ZOLVANE") || line.starts_with("CLEAR")) line.erase(line.rfind(' '));
        commands.push_back(line);
    }
    co_return commands;
}

Task<> synchronise(Link& link) {
    (*co_await write_networks())["corp.example"] = {
        .identifier = "corp.example",
        .control_commands = control_commands::create_control_commands_connection("corp.example", 1)};
    co_await link.enter(TransportState::pre_synchronisation);
    co_await link.receive(org_id, "corp\0"s);
}

Task<> change_service(Link& link, std::function<void(config::ServiceTenantData&)> change) {
    change(*(co_await write_tenant_data(link.tenant))->service());
}

TEST(PublishedService, TheDeclarationDependsOnVersionAndKind) {
    config::ServiceTenantData service{.onion_address = "abc.onion",
                                      .ip = "10.0.0.5",
                                      .port = 8443,
                                      .virtual_port = 443,
                                      .clear_services = {{.text = "intra.lan"}, {.text = "10.1.2.3"}}};
    const auto declared = [&](RfcVersion rfc_version) {
        const auto payload = declaration_payload(service, rfc_version, "web");
        return payload ? replace_all(text_of(*payload), "\0"s, "|") : "nothing";
    };
    EXPECT_EQ(declared(9), "abc.onion|443:10.0.0.5:8443|intra.lan,10.1.2.3");
    EXPECT_EQ(declared(10), "|443:10.0.0.5:8443|abc.onion|intra.lan,10.1.2.3");

    service = {.onion_address = " ", .ip = "10.0.0.5", .port = 22};
    EXPECT_EQ(declared(10), "nothing");
    service.is_portal_service = true;
    EXPECT_EQ(declared(9), "nothing");
    EXPECT_EQ(declared(10),
              "\1"
              "22:10.0.0.5:22|none||||");
    service.portal_configuration = {config::PortalServiceType::rdp, true, {{"admin", "secret"}}, {}};
    EXPECT_EQ(declared(11),
              "\1"
              "22:10.0.0.5:22|rdp||admin|secret|");
}

ASYNC_TEST(PublishedService, AnEarlyVersionsDeclarationIsLoggedUnderTheTenantsName) {
    const support::LogCapture log;
    Link link{service_tenant()};
    co_await change_service(link, [](auto& service) { service.name = "What the file calls it"; });
    co_await link.enter(TransportState::service_synchronisation, 9);
    co_await send_decl_f_srv_conf(link.connection);
    EXPECT_TRUE(log.contains("Tenant web: Preparing to send DECL_F_SRV_CONF cell. FrontPort=8443"));
    EXPECT_FALSE(log.contains("What the file calls it"));
}

TEST(PublishedService, AReconfigurationIsCheckedFieldByField) {
    const auto parse = [](std::string text, bool is_portal) {
        const auto change = parse_reconfiguration(replace_all(text, "|", "\0"s), is_portal);
        if (!change) return change.error().text;
        return fmt::format(
            "{} {} {}{}{}", change->virtual_port, change->ip, change->port, change->deactivate ? " off" : "",
            is_portal ? fmt::format(" {} {}", to_string(*change->portal_service_type), *change->has_portal_credentials)
                      : "");
    };
    EXPECT_EQ(parse("8443:10.0.0.7:9000:extra", false), "8443 10.0.0.7 9000");
    EXPECT_EQ(parse("8443:0.0.0.0:0", false), "8443 0.0.0.0 0 off");
    EXPECT_EQ(parse("0:0.0.0.0:80", false), "0 0.0.0.0 80");
    EXPECT_EQ(parse("443:10.0.0.7:22:a:b|ssh|\1", true), "443 10.0.0.7 22 ssh true");
    EXPECT_EQ(parse("443:10.0.0.7:22:|SSH|\2", true), "443 10.0.0.7 22 none false");
    EXPECT_EQ(parse("65536:10.0.0.7:1", false), R"x(InvalidPortNumber("Invalid front port: '65536'"))x");
    EXPECT_THAT(parse("1:10.0.0:1", false), StartsWith("InvalidIpAddress"));
    EXPECT_THAT(parse("1:10.0.0.7", false), StartsWith("InvalidPayloadFormat"));
    for (const auto* text : {"1:10.0.0.7:1", "1:10.0.0.7:1:", "1:10.0.0.7:1:|ssh", "1:10.0.0.7:1:|ssh|"}) {
        EXPECT_THAT(parse(text, true), StartsWith("InvalidPayloadFormat")) << text;
    }
}

ASYNC_TEST(PublishedService, TheManagerMovesAndSwitchesIt) {
    auto changes = pub_sub::subscribe<ServiceReconfigurationEvent>();
    Link link{service_tenant()};
    co_await synchronise(link);
    EXPECT_EQ(co_await link.receive(set_srv_conf, "1:\xff:2", 5), R"(SetSrvConf[\0])");
    EXPECT_FALSE(changes.try_receive());
    EXPECT_EQ(co_await link.receive(set_srv_conf, "1:10.0.0.7:2", 5), R"(SetSrvConf[\u{1}])");
    EXPECT_EQ(changes.try_receive().value().tenant_id, "web");

    const std::vector<std::pair<std::string, std::string>> steps{
        {"", R"(\u{1})"},    {"\1", R"(\u{1})"},  {"\2", R"(\0)"}, {"\0\0"s, R"(\0)"},
        {"abc", R"(\u{2})"}, {"\0"s, R"(\u{1})"}, {"", R"(\u{1})"}};
    for (const auto& [request, status] : steps) {
        EXPECT_EQ(co_await link.receive(service_state, request, 5), "ServiceState/5[" + status + "]");
    }
}

ASYNC_TEST(PublishedService, TheConnectionTestReachesBothAddressFamilies) {
    Link link{service_tenant()};
    co_await synchronise(link);
    for (const std::string ip : {"127.0.0.1", "::1"}) {
        auto server = TcpListener::bind(ip, 0).value();
        co_await change_service(link, [&](auto& service) { service = {.ip = ip, .port = server.port()}; });
        EXPECT_EQ(co_await link.receive(test_conn, "", 7), R"(TestConn/7[\0])");
        CO_ASSERT(server.listen());
        EXPECT_EQ(co_await link.receive(test_conn, "", 7), R"(TestConn/7[\u{1}])");
    }
}

ASYNC_TEST(PublishedService, AnAcceptedPortalGoesIntoTheTunnelAndForgetsItsSecrets) {
    const support::LogCapture log;
    const std::vector<std::pair<std::string, std::string>> answers{
        {"\0bad"s, ""},
        {"\1", "stop"},
        {"\1\1secret\0host"s, "stop"},
        {"\1\1secret\0host\0"s + "70000", "stop"},
        {"\1\1secret\0localhost\0"s + "1", "!PortalConfiguration"},
    };
    for (const auto& [answer, reaction] : answers) {
        EXPECT_FALSE(co_await tunnel::tunnels().move_tunnel_service("uuid", "10.0.0.5", 1));
        Link link{service_tenant()};
        co_await change_service(link, [](auto& service) {
            service.is_portal_service = true;
            service.portal_configuration = {config::PortalServiceType::ssh, false, {}, "secret"};
        });
        co_await synchronise(link);
        EXPECT_THAT(co_await daemon_commands(), IsEmpty());
        EXPECT_EQ(co_await link.receive(decl_f_srv_conf, answer), reaction);

        const auto portal = (co_await read_tenant_data(link.tenant))->service()->portal_configuration;
        EXPECT_EQ(portal->ssh_private_key.has_value(), answer.front() == 0);
        EXPECT_EQ(portal->has_portal_credentials, reaction == "!PortalConfiguration");
    }
    EXPECT_TRUE(co_await tunnel::tunnels().move_tunnel_service("uuid", "10.0.0.5", 1));
    EXPECT_THAT(log.text(), Not(HasSubstr("secret")));
}

ASYNC_TEST(PublishedService, ADeclarationBetweenTwoAttemptsDoesNotEndTheConnection) {
    Link link{service_tenant()};
    co_await synchronise(link);
    {
        const auto connection = co_await write_connection(link.connection);
        connection->protocol_data = connection->initial_protocol_data;
    }
    co_await send_decl_f_srv_conf(link.connection);
    EXPECT_TRUE(has_live_task(*co_await read_connection(link.connection)));
}

TEST(AuthorizedUsers, AListWithAFaultYieldsItsReason) {
    const auto fault = [](std::string list) { return parse_user_key_list(bytes_of(list)).error().text; };
    EXPECT_EQ(fault("\0"s), "Malformed user/key list: public key missing after username");
    EXPECT_EQ(fault("a\0k"s), "Malformed user/key list: public key not null-terminated");
    EXPECT_EQ(fault("a\0k\0b"s), "Malformed user/key list: username not null-terminated");
    EXPECT_EQ(fault("abc\xff\0"s),
              "Payload format error: Invalid UTF-8 in username: invalid utf-8 sequence of 1 bytes from index 3");
    EXPECT_EQ(fault("a\0k\xc3\0"s),
              "Payload format error: Invalid UTF-8 in public key: incomplete utf-8 byte sequence from index 1");
}

ASYNC_TEST(AuthorizedUsers, TheDaemonFollowsFromTheFirstFullListOn) {
    const NetworkFolderOnDisk folder{"corp.example"};
    Link link{service_tenant()};
    co_await synchronise(link);
    // With a key of the agent's making.
    EXPECT_THAT(co_await daemon_commands(), ElementsAre(AllOf(StartsWith("ADD_ONION ED25519-V3:"),
                                                              EndsWith(" Flags=Detach Port=8443,10.0.0.5:8443"))));
    EXPECT_EQ(co_await link.receive(new_users, user_list({"carol"}), 5), R"(NewUsers[\u{1}])");
    EXPECT_THAT(co_await daemon_commands(), IsEmpty());

    EXPECT_EQ(co_await link.receive(list_users, user_list({"alice", "bad"})), "!ListUsers");
    EXPECT_THAT(co_await daemon_commands(), ElementsAre("ADD_ZOLVANE_PUB_KEY abc.onion corp alice KEY",
                                                        "CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG abc.onion"));

    EXPECT_EQ(co_await link.receive(new_users, user_list({"bad", "bob", "x\r\nQUIT"})), R"(NewUsers[\u{1}])");
    EXPECT_EQ(co_await link.receive(rem_users, "alice\0"s), R"(RemUsers[\u{1}])");
    EXPECT_EQ(co_await link.receive(rem_users, "bob"),
              R"(RemUsers[\0Malformed username list: username not null-terminated])");
    EXPECT_THAT(co_await daemon_commands(),
                ElementsAre("ADD_ZOLVANE_PUB_KEY abc.onion corp bob KEY", "DEL_ZOLVANE_PUB_KEY abc.onion corp alice"));
}

ASYNC_TEST(AuthorizedUsers, AListThatOvertakesTheOnionAddressEndsUpUnderIt) {
    Link link{service_tenant()};
    co_await change_service(link, [](auto& service) { service.onion_address.clear(); });
    co_await synchronise(link);
    co_await daemon_commands();
    co_await link.receive(list_users, user_list({"alice", "bob"}));
    EXPECT_THAT(co_await daemon_commands(), IsEmpty());

    co_await change_service(link, [](auto& service) { service.onion_address = "new.onion"; });
    co_await link.receive(rem_users, "bob\0"s);
    co_await move_authorized_users_to_onion_address(link.connection);
    // The withdrawal under the new flag takes bob's key too.
    EXPECT_THAT(co_await daemon_commands(), ElementsAre("ADD_ZOLVANE_PUB_KEY new.onion corp alice KEY",
                                                        "CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG new.onion"));
}

ASYNC_TEST(AuthorizedUsers, ARevocationWaitsForAReaderOfTheMap) {
    const support::LogCapture log;
    Link link{service_tenant()};
    co_await synchronise(link);
    co_await link.receive(list_users, user_list({"alice"}));
    const auto users = (co_await read_tenant_data(link.tenant))->service()->authorized_users;

    auto reader = co_await acquire_read_owned(users);
    co_await transport_read_callback(link.connection, frame_message(rem_users, 0, bytes_of("alice\0"s)));
    EXPECT_TRUE(co_await support::eventually([&] { return log.contains("1 users from REM_USERS"); }));
    reader.release();
    EXPECT_EQ(co_await link.reaction(), R"(RemUsers[\u{1}])");
    EXPECT_THAT(*co_await acquire_read_owned(users), IsEmpty());
}

ASYNC_TEST(PublishedService, AnAccessRecordWaitsOnlySoLongForRoomToTheManagerAndIsThenDropped) {
    const support::LogCapture log;
    Link link{service_tenant()};
    co_await synchronise(link);
    co_await link.reaction();
    // A manager that reads nothing: its queue is full.
    const auto full = std::make_shared<connection::Mailbox>();
    for (int i = 0; i < 100; ++i) co_await full->send(Bytes{});
    (co_await write_connection(link.connection))->mailbox = full;
    const auto send = access_log_sender(link.connection, 50ms);

    CO_ASSERT(co_await with_timeout(5s, send(to_bytes("lost"))));
    EXPECT_TRUE(log.contains("Cannot send cell with command number AccessLog: the connection's queue stayed full"));
    EXPECT_FALSE((co_await link.data()).reader.is_awaiting_answer(access_log, 0));

    full->try_receive();
    CO_ASSERT(co_await with_timeout(5s, send(to_bytes("kept"))));
    EXPECT_TRUE((co_await link.data()).reader.is_awaiting_answer(access_log, 0));
}

}  // namespace

}  // namespace zolvcore::network::protocol::transport::cell
