// The agent's main task: the one place where its parts are wired together.
#pragma once

#include <string>
#include <vector>

#include "user_agent/prelude.hpp"

namespace user_agent {

/// Starts the agent and serves its clients. Ends, with the process's exit status, only after "--uninstall" or when the
/// agent cannot run.
Task<int> run_agent(std::vector<std::string> arguments);

}  // namespace user_agent
