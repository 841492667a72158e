// Follows a daemon that restarts or changes its ports, through the port files in its folder.
#pragma once

#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/networks_handler/network_folder.hpp"

namespace zolvcore::networks_handler {

/// Puts an entry without ports into the map, under the folder's name, and watches the folder for as long as the entry
/// lives. Changes from this call on are followed; the files that are there already are the caller's to read.
Task<Result<>> add_watched_entry(NetworkFolder folder);

}  // namespace zolvcore::networks_handler
