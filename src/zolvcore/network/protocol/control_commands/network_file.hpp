// A file of the agent's own in a network's folder, such as what the daemon may hold: found through the network's
// folder, read and replaced on the blocking pool, and each failure logged here, in the caller's log, with what the file
// holds. Any task may call these; the caller orders its own writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::network::protocol::control_commands {

struct NetworkFile {
    /// In the network's folder (network_folder.hpp).
    std::string_view name;
    /// For the log, as in "the held keys' record".
    std::string_view holds;
    FileAccess access = FileAccess::unchanged();
    logging::Target log;
};

/// The file's text, or nothing when there is no such file. Fails, logged, when the folder is not known or the file
/// cannot be read.
Task<Result<std::optional<std::string>>> read_network_file(std::string network, NetworkFile file);

/// Fails, logged, when the folder is not known or the file could not be replaced; it then holds what it held.
Task<Result<>> replace_network_file(std::string network, NetworkFile file, std::string text);

}  // namespace zolvcore::network::protocol::control_commands
