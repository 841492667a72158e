// The folder that holds all of the agent's files: the parent of the folder of its executable. Safe on any thread.
#pragma once

#include "base/files.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::config {

Result<Path> workspace_of(const Path& executable);

Result<Path> get_workspace_folder();
Result<Path> get_config_folder();
Result<Path> get_log_folder();
Result<Path> get_networks_folder();

/// Creates whichever of the three folders is missing.
Result<> init_workspace();

}  // namespace zolvcore::config
