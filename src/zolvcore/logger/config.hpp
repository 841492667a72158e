// The agent's description of a logger, and how a set of them becomes a configuration of the logging framework.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "logging/logging_config.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::logger {

using logging::Level;

enum class LoggerKind : std::uint8_t { console, file, syslog };

/// Sends the records of a target, and of those below it, to one appender at a level of their own.
struct LoggerRoute {
    Level level = Level::off;
    std::string target;
    std::string appender;
    bool additive = false;
};

struct LoggerConfig {
    LoggerKind kind = LoggerKind::console;
    /// Also the name of its appender, and its key in a registry.
    std::string name;
    /// That of the first logger becomes the root's level.
    Level level = Level::off;
    std::string pattern;

    /// By target.
    std::map<std::string, LoggerRoute> routes;
    /// When it is not empty, only the routes of these targets count.
    std::vector<std::string> route_targets = {};

    Path folder = {};
    /// "{}" stands for the index of an archive; "$TIME{...}" and "$ENV{...}" are expanded.
    std::string file_name = {};
    /// In MiB. Without it the file never rolls.
    std::optional<std::uint32_t> max_size = {};

    std::string syslog_address = {};  ///< "host:port".
    bool syslog_udp = false;
};

using LoggerRegistry = std::map<std::string, LoggerConfig>;

std::string log_line_pattern();

LoggerConfig console_logger_config(const std::string& name, Level level);
/// A rolling file at `path`, or a plain one inside it when it is a folder. Creates the file's folder.
LoggerConfig file_logger_config(const std::string& name, Level level, const Path& path);

/// Opens every file and socket anew. A failure is logged in full; its text is only the summary.
Result<logging::LoggingConfig> build_logging_config(Level root_level, const LoggerRegistry& registry);

}  // namespace zolvcore::logger
