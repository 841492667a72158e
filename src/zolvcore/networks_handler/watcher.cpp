#include "zolvcore/networks_handler/watcher.hpp"

#include "base/folder_watcher.hpp"
#include "base/text.hpp"
#include "zolvcore/config/workspace.hpp"
#include "zolvcore/networks_handler/log.hpp"
#include "zolvcore/networks_handler/network_connections.hpp"
#include "zolvcore/networks_handler/port_files.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::networks_handler {
namespace {

/// Either file leads here, and both are read.
Task<> reconfigure_and_restart(std::string identifier) {
    if (!(co_await read_networks())->contains(identifier)) {
        log.error("Cannot find network '{}' for reconfiguration.", identifier);
        co_return;
    }
    log.info("Detected a configuration change on network {}. Changing connections.", identifier);
    const auto networks_folder = config::get_networks_folder();
    if (!networks_folder) {
        log.error("Unable to get networks folder : {}", networks_folder.error());
        co_return;
    }
    const auto ports = co_await read_network_ports({*networks_folder / identifier});
    if (!ports.control_port) co_return;

    auto networks = co_await write_networks();
    auto* entry = find_network(*networks, identifier);
    if (!entry) {
        log.error("Cannot update network '{}' after reconfiguration.", identifier);
        co_return;
    }
    co_await update_control_connections(*entry, *ports.control_port);
    const auto change = co_await replace_gateway_connections(*entry, ports.network_port);
    networks.release();
    if (change) co_await pub_sub::publish(*change);
}

bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && is_utf8(name);
}

/// Whether the ports in the path's folder may have changed.
bool handle_watch_event(const FolderEvent& event) {
    using enum FolderEvent::Kind;
    const std::string identifier = event.path.parent_path().filename();
    if (!is_plain_name(identifier)) {
        log.error("Unable to retrieve identifier when handling watching event");
        return false;
    }
    if (!is_utf8(event.path.native())) {
        log.error("Unable to convert path produced by the folder watcher");
        return false;
    }
    if (!event.path.native().ends_with(control_port_file_name) &&
        !event.path.native().ends_with(network_port_file_name)) {
        return false;
    }
    const std::string file = event.path.filename();
    if (!is_plain_name(file)) {
        log.error("Unable to retrieve filename on watch event");
        return false;
    }

    switch (event.kind) {
        case create: log.debug("{} file has been created! identifier: {}", file, identifier); return true;
        case modify: log.debug("{} file has been modified! identifier: {}", file, identifier); return true;
        case access: log.trace("{} file has been accessed! identifier: {}", file, identifier); return false;
        case remove: log.trace("{} file has been deleted! identifier: {}", file, identifier); return false;
        case other: log.trace("{} file has been what ? (dunno) identifier: {}", file, identifier); return false;
        case any:
        case overflow: log.trace("Unknown event on {} file! identifier: {}", file, identifier); return false;
    }
    return false;
}

Task<> watch_events_task(FolderWatcher watcher, NetworkFolder folder) {
    // Ends only with its entry. After a failed read the watcher goes on, a little later so as not to spin.
    constexpr auto pause_after_failure = 100ms;
    while (true) {
        const auto events = co_await watcher.next_events();
        if (!events) {
            co_await sleep_for(pause_after_failure);
            continue;
        }
        for (const auto& event : *events) {
            if (event.kind == FolderEvent::Kind::overflow) {
                // A new port may be among the events that were lost.
                co_await reconfigure_and_restart(folder.path.filename());
            } else if (handle_watch_event(event)) {
                co_await reconfigure_and_restart(event.path.parent_path().filename());
            }
        }
    }
}

}  // namespace

Task<Result<>> add_watched_entry(NetworkFolder folder) {
    auto watcher = FolderWatcher::create();
    if (!watcher) co_return fail(watcher.error());
    if (watcher->watch(folder.path)) {
        log.debug("Setup watcher on {}", folder.path);
    } else {
        log.error("Unable to setup watcher on {}", folder.path);
    }

    const std::string identifier = folder.path.filename();
    const auto networks = co_await write_networks();
    NetworkEntry& entry = (*networks)[identifier];
    entry.identifier = identifier;
    entry.watcher = ScopedTask{watch_events_task(std::move(*watcher), folder)};
    co_return ok;
}

}  // namespace zolvcore::networks_handler
