#include "zolvcore/networks_handler/port_files.hpp"

#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "zolvcore/networks_handler/log.hpp"
#include "zolvcore/networks_handler/network_connections.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::networks_handler {
namespace {

Task<bool> lacks_a_port(std::string identifier) {
    const auto networks = co_await read_networks();
    const auto* entry = find_network(*networks, identifier);
    co_return entry && !(entry->control_port && entry->network_port);
}

}  // namespace

std::optional<std::uint16_t> read_port_file(const Path& path) {
    const auto content = read_file(path);
    if (!content) {
        log.error("Can not open file {}. Not found or is not a file. {}", path, content.error());
        return std::nullopt;
    }
    if (const auto readable = check_utf8(*content); !readable) {
        log.error("Could not read file {}: {}", path, readable.error());
        return std::nullopt;
    }
    const auto port = parse_integer<std::uint16_t>(trim(*content));
    if (!port) log.error("Invalid port format in file {}: not a number from 0 to 65535", path);
    return port;
}

Task<NetworkPorts> read_network_ports(NetworkFolder folder) {
    co_return co_await blocking([&] {
        return NetworkPorts{read_port_file(folder.control_port_file()), read_port_file(folder.network_port_file())};
    });
}

Task<> fill_in_ports(std::string identifier, NetworkPorts ports) {
    auto networks = co_await write_networks();
    auto* entry = find_network(*networks, identifier);
    if (!entry) co_return;
    if (!entry->control_port && ports.control_port) co_await update_control_connections(*entry, *ports.control_port);
    if (entry->network_port || !ports.network_port) co_return;

    const auto change = co_await replace_gateway_connections(*entry, ports.network_port);
    networks.release();
    if (change) co_await pub_sub::publish(*change);
}

Task<bool> ensure_network_ports_loaded(std::string identifier) {
    if (!co_await lacks_a_port(identifier)) co_return false;
    const auto folder = validated_network_folder(identifier);
    if (!folder) co_return false;
    if (!path_exists(folder->network_port_file()) && !path_exists(folder->control_port_file())) co_return false;

    log.info("Network {} ports/connections are not fully initialized. Reloading them from disk.", identifier);
    co_await fill_in_ports(identifier, co_await read_network_ports(*folder));
    co_return true;
}

}  // namespace zolvcore::networks_handler
