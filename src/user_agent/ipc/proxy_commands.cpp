#include "user_agent/ipc/proxy_commands.hpp"

#include "base/json.hpp"
#include "base/net/address.hpp"
#include "base/text.hpp"
#include "user_agent/proxy/proxy.hpp"
#include "user_agent/settings/settings.hpp"
#include "zolvcore/network/protocol/tcp_reachability/tcp_reachability.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"

namespace user_agent::ipc {
namespace {

using namespace settings;
using network::protocol::tcp_reachability::probe_tcp_reachability;

constexpr logging::Target log{"user_agent::ipc::ipc"};

constexpr Duration probe_limit = 3s;

struct Proxy {
    std::string address;
    std::uint16_t port = 0;
    std::string type;
};

Result<Json> stored_proxy() {
    const auto enabled = get_setting("Proxy_enabled");
    const auto type = get_setting("Proxy_type");
    const auto address = get_setting("Proxy_ip_address");
    const auto port = get_setting("Proxy_port");
    if (!enabled || !type || !address || !port) return fail("Cannot retrieve all proxy settings");
    if (!std::holds_alternative<bool>(enabled->value)) return fail("Error on is enabled boolean value");
    return Json{
        {"enabled", setting_value_to_json(enabled->value)},
        {"ip_address", setting_value_to_json(address->value)},
        {"port", setting_value_to_json(port->value)},
        {"type", setting_value_to_json(type->value)},
    };
}

bool is_proxy_enabled() {
    const auto enabled = get_setting_value<bool>("Proxy_enabled");
    if (!enabled) log.error("Unable to correctly retrieve proxy state. Considering not enabled.");
    return enabled.value_or(false);
}

Task<bool> is_reachable(std::string address, std::uint16_t port) {
    const bool reached = co_await probe_tcp_reachability(std::move(address), port, probe_limit);
    log.debug("{}", reached ? "TcpReachabilitySucceeded event!" : "TcpReachability failed");
    co_return reached;
}

Task<Result<>> test_stored_proxy() {
    constexpr auto invalid = "Invalid IP address / port";
    constexpr auto unreachable = "Could not reach specified proxy";

    const auto address = get_setting_value<std::string>("Proxy_ip_address");
    const auto number = get_setting_value<std::int32_t>("Proxy_port");
    if (!address || !number) co_return fail(invalid);
    if (address->empty()) co_return fail(unreachable);
    const auto port = narrow<std::uint16_t>(*number);
    if (!port) co_return fail(invalid);
    if (!co_await is_reachable(*address, *port)) co_return fail(unreachable);
    co_return ok;
}

Task<Result<>> switch_proxy(const Json* data) {
    if (!data) co_return fail("Missing data field");
    const auto enable = read_field<bool>(*data, "enable", "Missing enable field", "Invalid enable field type");
    if (!enable) co_return fail(enable.error());
    if (*enable) {
        if (auto usable = co_await test_stored_proxy(); !usable) co_return usable;
    }
    if (!co_await proxy::update_proxy_status(*enable)) co_return fail("filesystem error");
    co_return ok;
}

Result<Proxy> read_proxy(const Json* data) {
    if (!data) return fail("Missing data");
    const auto address = text_member(*data, "ip_address");
    if (!address) return fail("Missing ip_address field or bad type");
    if (!Ipv4::parse(*address)) return fail("ip_address format is incorrect");

    const auto number = integer_member<std::int64_t>(*data, "port");
    if (!number) return fail("Missing port field or bad type");
    const auto port = narrow<std::uint16_t>(*number);
    if (!port) return fail("Invalid port");

    const auto type = text_member(*data, "proxy_type");
    if (!type) return fail("Missing proxy_type field or bad type");
    if (type != "HTTP" && type != "HTTPS" && type != "SOCKS5") return fail("Invalid value for proxy_type");
    return Proxy{*address, *port, *type};
}

Task<Result<>> store_proxy(Proxy proxy) {
    if (const auto writable = co_await check_settings_file(); !writable) {
        log.error("Unable to open settings file: {}", writable.error());
        co_return fail("filesystem error");
    }
    const auto stored = co_await set_setting_values(
        {{"Proxy_ip_address", proxy.address}, {"Proxy_port", std::int32_t{proxy.port}}, {"Proxy_type", proxy.type}});
    if (!stored) co_return fail(is_save_failure(stored.error()) ? "filesystem error" : "Unknown error");
    co_return ok;
}

Task<Result<>> change_proxy(const Json* data) {
    const auto proxy = read_proxy(data);
    if (!proxy) co_return fail(proxy.error());
    if (!is_proxy_enabled()) co_return co_await store_proxy(*proxy);

    if (!co_await is_reachable(proxy->address, proxy->port)) {
        co_return fail("Proxy reachability test failed. Proxy settings not edited.");
    }
    if (auto stored = co_await store_proxy(*proxy); !stored) co_return stored;
    co_await networks_handler::reconfigure_networks();
    co_return ok;
}

}  // namespace

Task<Json> get_proxy(const IpcRequest&) {
    const auto stored = stored_proxy();
    if (stored) co_return *stored;
    log.error("{}. Sent empty data", stored.error());
    co_return Json{{"enabled", false}, {"ip_address", ""}, {"port", -1}, {"type", "HTTPS"}};
}

Task<Json> set_proxy(const IpcRequest& request) {
    co_return outcome_reply("success", co_await switch_proxy(request.data));
}

Task<Json> save_proxy(const IpcRequest& request) {
    co_return outcome_reply("success", co_await change_proxy(request.data));
}

}  // namespace user_agent::ipc
