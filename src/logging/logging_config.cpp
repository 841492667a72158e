#include "logging/logging_config.hpp"

#include <set>

#include "base/text.hpp"

namespace logging {
namespace {

bool is_valid_logger_name(std::string_view name) {
    if (name.empty() || name.ends_with(':') || name.contains(":::")) return false;
    return !base::replace_all(name, "::", "").contains(':');
}

}  // namespace

base::Result<LoggingConfig> LoggingConfig::build(std::vector<AppenderEntry> appenders, RootEntry root,
                                                 std::vector<LoggerEntry> loggers) {
    std::string mistakes;
    const auto require = [&](bool holds, std::string_view kind, std::string_view name) {
        if (!holds) mistakes += fmt::format("    {}(\n        {},\n    ),\n", kind, base::in_quotes(name));
    };

    std::set<std::string> appender_names;
    for (const auto& entry : appenders) {
        require(appender_names.insert(entry.name).second, "DuplicateAppenderName", entry.name);
    }
    for (const auto& name : root.appenders) require(appender_names.contains(name), "NonexistentAppender", name);

    std::set<std::string> logger_names;
    for (const auto& logger : loggers) {
        require(logger_names.insert(logger.name).second, "DuplicateLoggerName", logger.name);
        require(is_valid_logger_name(logger.name), "InvalidLoggerName", logger.name);
        for (const auto& name : logger.appenders) require(appender_names.contains(name), "NonexistentAppender", name);
    }

    if (!mistakes.empty()) return base::fail("Configuration errors: [\n{}]", mistakes);
    return LoggingConfig{std::move(appenders), std::move(root), std::move(loggers)};
}

}  // namespace logging
