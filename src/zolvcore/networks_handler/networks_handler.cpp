#include "zolvcore/networks_handler/networks_handler.hpp"

#include <sys/stat.h>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "zolvcore/network/protocol/control_commands/onion_machine.hpp"
#include "zolvcore/networks_handler/log.hpp"
#include "zolvcore/networks_handler/network_connections.hpp"
#include "zolvcore/networks_handler/rc_file.hpp"
#include "zolvcore/networks_handler/watcher.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"
#include "zolvcore/system/securing.hpp"
#include "zolvcore/system/service_manager.hpp"

namespace zolvcore::networks_handler {
namespace {

constexpr int creation_attempts = 2;
constexpr Duration rc_update_limit = 8s;
/// Lets a stopped daemon finish writing before its folder goes.
constexpr Duration removal_pause = 2s;

/// Whoever needs several turns takes them in ascending order.
Task<Turn> take_turn(const std::string& identifier) {
    static auto* const turns = new KeyedMutex;
    return turns->lock(identifier);
}

/// Everything of a network but its folder.
Task<> shut_down_network(std::string identifier) {
    log.info("Consider potential network {} for removal...", identifier);
    auto networks = co_await write_networks();
    if (const auto* entry = find_network(*networks, identifier)) co_await close_connections(*entry);
    const auto old_port = get_network_gateway_port(*networks, identifier);
    networks->erase(identifier);
    networks.release();
    network::protocol::control_commands::onion_service_book().drop_network(identifier);
    // The relay must stop sending to a port that anybody may bind next.
    if (old_port) co_await pub_sub::publish(GatewayPortChangedEvent{identifier, old_port, std::nullopt});

    co_await stop_network_service(identifier);
    co_await system::uninstall_service(network_service_name(identifier));
}

Task<> remove_network_folder(NetworkFolder folder) {
    co_await sleep_for(removal_pause);
    co_await blocking([&] {
        std::error_code error;
        std::filesystem::remove_all(folder.path, error);
    });
}

/// Blocks.
bool create_network_folder(const NetworkFolder& folder, std::string_view identifier) {
    if (::mkdir(folder.path.c_str(), 0777) != 0) {
        log.error("Could not create network folder for {}: {}", identifier, fail_errno().error());
        return false;
    }
    const auto secured = system::secure_folder(folder.secrets());
    if (!secured) {
        log.error("Unable to create admin-only secrets folder for network {}: {}", identifier, secured.error());
    }
    return secured.has_value();
}

Task<bool> create_network(std::string identifier, NetworkFolder folder) {
    if (!co_await blocking([&] { return create_network_folder(folder, identifier); })) co_return false;
    if (!co_await with_timeout(rc_update_limit, update_rc_file_from_dns(identifier, read_proxy_settings()))) {
        log.error("Could not add network: deadline has elapsed");
        co_return false;
    }
    if (!co_await install_network_service(identifier)) co_return false;
    // Watched before it starts, so that the daemon's first ports are not missed.
    if (!co_await add_watched_entry(folder)) {
        log.error("Could not correctly load new network entry");
        co_return false;
    }
    co_return co_await start_network_service(identifier);
}

Task<bool> start_daemon_of_existing_folder(std::string identifier) {
    log.info("Network {} exists without runtime port files. Starting ZolvNet to create them.", identifier);
    if (co_await install_network_service(identifier)) {
        if (co_await start_network_service(identifier)) co_return true;
    }
    log.error("Unable to start ZolvNet for existing network {} without runtime port files.", identifier);
    co_return false;
}

/// For a folder that an earlier run, or the first attempt, has left.
Task<bool> adopt_network(std::string identifier, NetworkFolder folder) {
    // With an entry, this is the second attempt, and the first could not start the daemon.
    bool has_ports = false;
    if (!co_await has_network(identifier)) {
        if (!co_await add_watched_entry(folder)) {
            log.error("Network {} folder exists but could not create its in-memory entry.", identifier);
            co_return false;
        }
        const auto ports = co_await read_network_ports(folder);
        co_await fill_in_ports(identifier, ports);
        has_ports = ports.control_port && ports.network_port;
    }
    if (!has_ports) {
        if (!co_await start_daemon_of_existing_folder(identifier)) co_return false;
    }
    log.info("Network {} already exist. Did not add.", identifier);
    co_return true;
}

Task<bool> bring_up_network(std::string identifier, NetworkFolder folder) {
    for (int attempt = 0; attempt < creation_attempts; ++attempt) {
        log.info("Consider potential new network {} for adding...", identifier);
        const auto bring_up = path_exists(folder.path) ? adopt_network : create_network;
        if (!co_await bring_up(identifier, folder)) continue;

        if (path_exists(folder.rc_file())) co_return true;
        log.error("Did not add network as zolvane rc path does not exist");
        co_return false;
    }
    log.error("Unable to add new network {} after several attempts", identifier);
    co_return false;
}

/// Stops the daemon, and adds it to `stopped`, if its rc file changes.
Task<> refresh_rc_file(std::string identifier, std::optional<ProxySettings> proxy,
                       Mutex<std::vector<std::string>>& stopped) {
    const auto changed = co_await with_timeout(rc_update_limit, update_rc_file_from_dns(identifier, proxy));
    if (!changed) {
        log.error("Error occurred when checking new configuration of {}. Timeout may have been reached.", identifier);
    } else if (!*changed) {
        log.info("Did not change the {} configuration file.", identifier);
    } else {
        log.info("Changed the {} configuration file.", identifier);
        // Held over the service commands, so that they run one at a time.
        const auto list = co_await stopped.lock();
        if (!co_await stop_network_service(identifier)) co_await install_network_service(identifier);
        list->push_back(identifier);
    }
}

}  // namespace

Task<Result<>> add_network(std::string identifier) {
    const auto folder = validated_network_folder(identifier);
    if (!folder) {
        log.error("Rejected invalid network identifier before adding network: {}", folder.error());
        co_return fail(folder.error());
    }

    const Turn turn = co_await take_turn(identifier);
    if (!co_await has_network(identifier)) {
        log.info("Considering not existing network {} for addition", identifier);
        const bool was_configured = path_exists(folder->rc_file());
        if (!co_await bring_up_network(identifier, *folder)) {
            co_await shut_down_network(identifier);
            if (!was_configured) co_await remove_network_folder(*folder);
            co_return fail("Could not add network {}", identifier);
        }
        log.info("Successfully added network {}", identifier);
    }
    co_await ensure_network_ports_loaded(identifier);
    co_return ok;
}

Task<> delete_network(std::string identifier, std::function<Task<bool>()> still_unwanted) {
    const auto folder = validated_network_folder(identifier);
    if (!folder) {
        log.error("Rejected invalid network identifier before removing network: {}", folder.error());
        co_return;
    }

    const Turn turn = co_await take_turn(identifier);
    if (still_unwanted) {
        if (!co_await still_unwanted()) co_return;
    }
    co_await shut_down_network(identifier);
    co_await remove_network_folder(*folder);
}

Task<> reconfigure_networks() {
    // Without the turns, a network that is being deleted could get its rc file and its service back.
    std::map<std::string, Turn> turns;
    for (const auto& identifier : co_await list_networks()) {
        Turn turn = co_await take_turn(identifier);
        if (co_await has_network(identifier)) turns.emplace(identifier, std::move(turn));
    }

    const auto proxy = read_proxy_settings();
    log.debug("Getting information about proxy: {}", proxy ? proxy->rc_line() : "None");

    Mutex<std::vector<std::string>> stopped;
    std::vector<Task<>> updates;
    updates.reserve(turns.size());
    for (const auto& [identifier, turn] : turns) updates.push_back(refresh_rc_file(identifier, proxy, stopped));
    co_await join_all(std::move(updates));

    const auto restart_list = co_await stopped.lock();
    if (!restart_list->empty()) co_await sleep_for(restart_pause);
    for (const auto& identifier : *restart_list) co_await start_network_service(identifier);
}

Task<std::vector<std::string>> list_networks() {
    const auto networks = co_await read_networks();
    std::vector<std::string> identifiers;
    for (const auto& [identifier, entry] : *networks) identifiers.push_back(identifier);
    co_return identifiers;
}

Task<bool> has_network(std::string identifier) {
    co_return (co_await read_networks())->contains(identifier);
}

Task<Daemons> list_daemons() {
    const auto networks = co_await read_networks();
    Daemons daemons;
    for (const auto& [identifier, entry] : *networks) {
        (entry.control_commands ? daemons.with_control : daemons.without_control).push_back(identifier);
    }
    co_return daemons;
}

Task<bool> get_network_info(std::string identifier) {
    const auto networks = co_await read_networks();
    const auto* entry = find_network(*networks, identifier);
    if (!entry || !entry->first_gateway) co_return false;
    co_return (co_await read_connection(entry->first_gateway))->state ==
        network::connection::ConnectionState::established;
}

}  // namespace zolvcore::networks_handler
