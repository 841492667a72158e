// Installs the process's logging, and changes it while it runs. Safe on any thread.
//
// Every change builds a whole new configuration from the registered loggers. When that fails, the running one stays.
#pragma once

#include <string>

#include "zolvcore/logger/config.hpp"

namespace zolvcore::logger {

/// Registers a logger. The first one installs logging, and its level becomes that of the root; if that fails, the
/// reason goes to the standard error stream.
void init_logger(const std::string& name, LoggerConfig config);

/// Adds a route to a registered logger, in place of one with the same target.
void update_logger_config(const std::string& name, const LoggerRoute& route);

bool is_logger_configured();

/// The name of the first logger; "Main" until there is one.
std::string main_logger_name();

}  // namespace zolvcore::logger
