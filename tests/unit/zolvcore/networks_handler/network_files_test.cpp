// What may name a network, what may enter its rc file, and what its port files may hold.
#include "support/support.hpp"
#include "zolvcore/networks_handler/port_files.hpp"
#include "zolvcore/networks_handler/rc_file.hpp"
#include "zolvcore/settings/settings.hpp"

namespace zolvcore::networks_handler {
namespace {

const std::string id = "corp.example";

TEST(NetworkFolder, OnlyADnsNameHasOne) {
    const std::string label(63, 'a');
    for (const auto& name : std::vector<std::string>{id, "a.b-1.CORP.Example", label + '.' + label}) {
        EXPECT_EQ(validated_network_folder(name).value().path.filename(), name);
    }
    const auto too_long = fmt::format("{0}.{0}.{0}.{1}", label, label.substr(1));
    for (const auto& name : std::vector<std::string>{"", "localhost", id + '.', id + '\n', "../" + id, "-a." + id,
                                                     "a..example", "corp.ex4mple", label + "a.example", too_long}) {
        EXPECT_FALSE(validated_network_folder(name)) << name;
    }
}

TEST(RcFile, ARecordIsKeptAsItCameExceptForWhatIsUnsafeAtItsEnds) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  DirServer\torport=+80=x v3ident= 10.0.0.1:80:99 F", "  DirServer\torport=+80=x v3ident= 10.0.0.1:80:99 F"},
        {"\n\\\"ZolvaneCNCertificate corp.example\"\\\r\n", "\"ZolvaneCNCertificate corp.example\""},
        {"DirServer", std::nullopt},
        {"dirserver a b", std::nullopt},
        {"v=spf1 \\\n-all", std::nullopt},
        {"\"\"", std::nullopt},
    };
    for (const auto& [record, line] : cases) EXPECT_EQ(rc_line_of_record(record, id).value(), line) << record;
}

TEST(RcFile, AMalformedRecordIsRefusedWithItsReason) {
    const std::pair<std::string, std::string> cases[] = {
        {"DirServer orport=1 v3ident=A 10.0.0.1:1", "5 tokens are expected. Found 4."},
        {"DirServer v3ident=A orport=1 10.0.0.1:1 F", "(orport, v3ident values)"},
        {"DirServer orport=65536 v3ident=A 10.0.0.1:1 F", "Unable to parse orport"},
        {"DirServer orport=1 v3ident=A [::1]:80 F", "Invalid ip address format."},
        {"DirServer orport=1 v3ident=A 10.0.0.1 F", "Invalid port format"},
        {"DirServer orport=1 v3ident=A 10.0.0.1:1\nF", "control character"},
        {"DirServer orport=1 v3ident=A\\ 10.0.0.1:1 F", "Backslash"},
        {"ZolvaneCNCertificate corp.example x", "2 tokens are expected. Found 3."},
        {"ZolvaneCNCertificate Corp.example", "Expected corp.example but was Corp.example"},
    };
    for (const auto& [record, reason] : cases) {
        const auto line = rc_line_of_record(record, id);
        ASSERT_FALSE(line) << record;
        EXPECT_THAT(line.error().text, testing::HasSubstr(reason));
    }
}

std::string proxy_line(std::string type, settings::SettingType address, settings::SettingType port) {
    const std::map<std::string, settings::SettingType> values{
        {"Proxy_enabled", true}, {"Proxy_type", type}, {"Proxy_ip_address", address}, {"Proxy_port", port}};
    for (const auto& [name, value] : values) settings::settings_store().add_setting({name, 0, value});
    const auto proxy = read_proxy_settings();
    return proxy ? proxy->rc_line() : "none";
}

TEST(RcFile, UnusableProxySettingsGiveNoLine) {
    EXPECT_EQ(proxy_line("HTTP", "10.0.0.1", 8080), "HTTPSProxy 10.0.0.1:8080");
    EXPECT_EQ(proxy_line("SOCKS5", "proxy.corp", 65535), "Socks5Proxy proxy.corp:65535");
    EXPECT_EQ(proxy_line("socks5", "10.0.0.1", 1080), "none");

    const support::LogCapture log;
    for (const char* address : {"a\nLog", "a b", "a\"", "a\\"}) EXPECT_EQ(proxy_line("HTTPS", address, 1), "none");
    for (const int port : {-1, 65536 + 80}) EXPECT_EQ(proxy_line("HTTPS", "a", port), "none");
    EXPECT_EQ(proxy_line("HTTPS", 1, 1), "none");
    EXPECT_EQ(proxy_line("HTTPS", "a", "1"), "none");
    EXPECT_EQ(log.count("Proxy is enabled but"), 8U);
}

TEST(PortFile, HoldsOneNumberBetweenWhiteSpace) {
    const support::TemporaryFolder folder;
    EXPECT_EQ(read_port_file(folder.write("port", "  +1080\n")), 1080);
    for (const char* content : {"", "-1", "1080a", "70000", "1\n2", "\xff"}) {
        EXPECT_EQ(read_port_file(folder.write("port", content)), std::nullopt) << content;
    }
    EXPECT_EQ(read_port_file(folder / "missing"), std::nullopt);
}

}  // namespace
}  // namespace zolvcore::networks_handler
