// Tenant files on their way in and out: parsing, validation, enrichment and saving.
#include "base/process.hpp"
#include "support/support.hpp"
#include "user_agent/config/enricher.hpp"
#include "user_agent/config/loader.hpp"
#include "user_agent/config/parser.hpp"
#include "user_agent/config/saving.hpp"
#include "user_agent/config/validator.hpp"
#include "zolvcore/config/identity.hpp"
#include "zolvcore/config/repository.hpp"

namespace user_agent::config {
namespace {

using support::LogCapture;
using support::TemporaryFolder;
using testing::StartsWith;

const std::string manager(56, 'm');

Json service_document() {
    return {{"manager_transport_onion_address_no_tld", manager},
            {"network", "corp.example"},
            {"enabled", true},
            {"registration_key", manager + "secret"},
            {"uuid", "u"},
            {"ip_address", "::1"},
            {"port", 65535},
            {"ed25519_key", ""}};
}

Task<Json> user_document(std::string subject = "/CN=alice", std::string serial = "0x1F") {
    const TemporaryFolder folder;
    co_await run_command({{"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", subject, "-set_serial",
                           serial, "-keyout", folder / "key", "-out", folder / "certificate"}});
    co_return Json{{"manager_transport_onion_address_no_tld", manager},
                   {"network", "corp.example"},
                   {"enabled", true},
                   {"certificate", read_file(folder / "certificate").value()},
                   {"private_key", read_file(folder / "key").value()}};
}

/// A change to a valid document (null removes a key), and how the validator's message begins.
using Flaws = std::initializer_list<std::pair<const char*, const char*>>;

void expect_refusals(const Json& valid, Flaws flaws) {
    EXPECT_TRUE(validate_config(valid));
    for (const auto& [change, message] : flaws) {
        Json document = valid;
        document.merge_patch(Json::parse(change));
        const auto verdict = validate_config(document);
        EXPECT_THAT(verdict ? "accepted" : verdict.error().text, StartsWith(message)) << change;
    }
}

TEST(Validator, NamesTheFirstFlawOfAService) {
    expect_refusals(
        service_document(),
        {
            {R"({"registration_key": null})", "Cannot infer tenant type based on current configuration"},
            {R"({"tenant_type": "Service"})", "Invalid tenant_type 'Service'. Must be 'user' or 'service'."},
            {R"({"enabled": null, "uuid": null})", "Missing required common field: 'enabled'"},
            {R"({"enabled": "yes"})", "'enabled' must be a boolean"},
            {R"({"network": "../etc"})", "Invalid network field: Invalid network identifier"},
            {R"({"network": "corp.example\n"})", "Invalid network field"},
            {R"({"uuid": null, "port": null})", "Missing required field: 'uuid'"},
            {R"({"ip_address": "localhost"})", "Invalid format for 'ip_address': localhost"},
            {R"({"port": 65536})", "'port' must be a valid number between 0 and 65535"},
            {R"({"port": 80.0})", "'port' must be a valid number"},
            {R"({"virtual_port": "80", "portal": 1})", "'virtual_port' must be a number or null"},
            {R"({"virtual_port": 65536})", "'virtual_port' must be a valid number between 0 and 65535"},
        });
}

ASYNC_TEST(Validator, NamesTheFirstFlawOfAUser) {
    expect_refusals(
        co_await user_document(),
        {
            {R"({"private_key": null})", "Missing required user field: 'private_key'"},
            {R"({"connection_mode": "Manual_control_only"})", "Invalid connection_mode value: Manual_control_only"},
            {R"({"certificate": "text"})", "PEM Parse Error (Certificate): "},
            {R"({"certificate": "-----BEGIN X-----\nYQ==\n-----END X-----"})", "DER Parse Error (Certificate): "},
            {R"({"private_key": "-----BEGIN X-----\n-----END X-----"})", "DER Parse Error (Private Key PKCS#8): "},
            {R"({"smart_switch": {}})", "smart_switch data is not an array"},
            {R"({"smart_switch": [{"check_type": "domain_name", "domain_name": "a", "timeout": 119}, 1]})",
             "Invalid smart_switch data: Item at index 1 in 'smart_switch' must be a JSON object"},
            {R"({"smart_switch": [{"check_type": "domain_name", "domain_name": "a", "timeout": 120}]})",
             "Invalid smart_switch data: 'timeout' must be a number less than 120 at index 0 in 'smart_switch'"},
            {R"({"smart_switch": [{"check_type": "tcp_service", "ipv4": "fe80::1", "timeout": 1}]})",
             "Invalid smart_switch data: Missing or invalid 'port' at index 0 in 'smart_switch'"},
            {R"({"local_user": 0})", "'local_user' field must be a string"},
        });
}

TEST(LegacyService, TheOptionalLinesDecideClearServicesAndVirtualPort) {
    const std::string head = manager + "secret\r\nuuid\r\n::1:+443\r\nkey\r\n";
    for (const auto& [tail, expected] : std::initializer_list<std::pair<const char*, const char*>>{
             {"", R"(["::1", 443, [], 443])"},
             {"a.corp,,10.0.0.1", R"(["::1", 443, ["a.corp", "", "10.0.0.1"], null])"},
             {"\n\n", R"(["::1", 443, [""], 443])"},
             {"a\n8443\nignored", R"(["::1", 443, ["a"], 8443])"},
         }) {
        Json read = parse_legacy_service_config(head + tail).value();
        EXPECT_EQ(Json::array({read["ip_address"], read["port"], read["clear_services"], read["virtual_port"]}),
                  Json::parse(expected));
    }
    EXPECT_FALSE(parse_legacy_service_config(head + "a\n65536"));
    EXPECT_FALSE(parse_legacy_service_config(manager.substr(1) + "é\nuuid\n1.2.3.4:80\nkey"));
}

ASYNC_TEST(Parser, LogsNoLineOfAFileThatTurnsOutToBeSomethingElse) {
    const TemporaryFolder folder;
    SecretStore secrets{folder.path()};
    const Json user = co_await user_document();
    const std::string key = user["private_key"];
    const LogCapture log;

    EXPECT_TRUE(parse_config(manager + "secret\nuuid\n1.2.3.4:80\nkey\n", secrets));
    EXPECT_FALSE(parse_config(manager + '\n' + key + user["certificate"].get<std::string>(), secrets));
    EXPECT_FALSE(log.contains("secret") || log.contains(key.substr(40, 20))) << log.text();
}

ASYNC_TEST(Enricher, TheUserNameIsTheCommonNameAndTheSerialAsEncoded) {
    using Case = std::array<const char*, 3>;
    for (const auto& [subject, serial, expected] :
         {Case{"/CN=alice", "0x1F", "alice-1F"}, {"/CN=a/CN=b", "0x80AB", "a-0080AB"}, {"/O=corp", "1", "Unknown"}}) {
        const TenantConfig tenant{.document = co_await user_document(subject, serial)};
        EXPECT_EQ(compute_authentication_username(tenant), expected);
    }
}

ASYNC_TEST(Enricher, DerivesAServiceInWhichANegativeVirtualPortIsNone) {
    Json document = service_document();
    document.update({{"virtual_port", -1}, {"clear_services", {1, "a", "b_c"}}, {"portal", true}});
    const TenantHandle handle = new_tenant_config("/config/intra.net.conf");
    CO_ASSERT(co_await load_config_text(handle, document.dump()));

    const auto tenant = co_await read_tenant_data(handle);
    EXPECT_EQ(tenant->name, "intra.net");
    EXPECT_EQ(tenant->document["tenant_type"], "service");
    CO_ASSERT(tenant->service());
    EXPECT_EQ(tenant->service()->virtual_port, std::nullopt);
    EXPECT_EQ(tenant->service()->clear_services.size(), 2U);
    EXPECT_EQ(get_portal_service_type(*tenant), "none");
}

TEST(Formatter, NamesEveryMissingKeyInOrder) {
    SecretStore no_secrets{fail("unused")};
    EXPECT_EQ(
        format_tenant_for_save({{"tenant_type", "user"}, {"private_key", ""}, {"enabled", 1}}, no_secrets).error().text,
        R"(Data is missing required keys for type 'user': ["manager_transport_onion_address_no_tld", )"
        R"("certificate", "network"]. Cannot format.)");
}

Task<TenantHandle> registered_service(const TemporaryFolder& folder, std::string name) {
    TenantHandle tenant = new_tenant_config(folder.write(name + ".conf", service_document().dump()));
    EXPECT_TRUE(co_await load_config_file(tenant));
    co_await register_tenant(tenant);
    co_return tenant;
}

Task<> save_with_port(TenantHandle tenant, int port) {
    (co_await write_tenant_data(tenant))->document["port"] = port;
    std::ignore = co_await save_config_locked(tenant);
}

ASYNC_TEST(Saving, OfOverlappingSavesTheNewestIsOnDisk) {
    const TemporaryFolder folder;
    const TenantHandle tenant = co_await registered_service(folder, "web");
    std::vector<Task<>> saves;
    for (int port = 1; port <= 20; ++port) saves.push_back(save_with_port(tenant, port));
    co_await join_all(std::move(saves));
    EXPECT_EQ(Json::parse(read_file(folder / "web.conf").value())["port"], 20);
}

ASYNC_TEST(Saving, NoSaveBringsARemovedTenantsFileBack) {
    const TemporaryFolder folder;
    const TenantHandle tenant = co_await registered_service(folder, "web");
    const auto remove = []() -> Task<> {
        EXPECT_TRUE(co_await delete_tenant("web", TenantType::service, TenantFile::remove));
    };
    std::vector<Task<>> tasks;
    tasks.push_back(save_with_port(tenant, 1));
    tasks.push_back(remove());
    tasks.push_back(save_with_port(tenant, 2));
    co_await join_all(std::move(tasks));

    EXPECT_FALSE(co_await save_config_locked(tenant));
    EXPECT_TRUE(list_folder(folder.path())->empty());
}

ASYNC_TEST(Loader, TakesOnlyRegularConfFilesAndGoesOnAfterABadOne) {
    const TemporaryFolder folder;
    for (const auto name : {"good.conf", "a.CONF", ".conf", "a.conf.bak", "folder.conf/inner.conf"}) {
        folder.write(name, service_document().dump());
    }
    folder.write("bad.conf", "{");
    const LogCapture log;
    EXPECT_EQ((co_await load_config_files(folder.path())).size(), 1U);
    EXPECT_TRUE(log.contains("bad.conf: Unable to parse file"));
}

}  // namespace
}  // namespace user_agent::config
