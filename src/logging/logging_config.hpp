// Which records go to which appenders. A `LoggingConfig` exists only once it has been found consistent.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "logging/appender.hpp"

namespace logging {

enum class Verdict : std::uint8_t { accept, neutral, reject };
using RecordFilter = std::function<Verdict(const Record&)>;

struct AppenderEntry {
    std::string name;
    AppenderPtr appender;
    /// The first that is not neutral decides; without one, the record is accepted.
    std::vector<RecordFilter> filters = {};
};

/// Takes the records whose target is `name` or lies below it.
struct LoggerEntry {
    std::string name;
    Level level = Level::off;
    std::vector<std::string> appenders;
    /// Whether its records also go to the appenders of the logger above it.
    bool additive = false;
};

/// Takes the records that no logger takes.
struct RootEntry {
    Level level = Level::off;
    std::vector<std::string> appenders;
};

class LoggingConfig {
public:
    /// The failure lists every mistake.
    static base::Result<LoggingConfig> build(std::vector<AppenderEntry> appenders, RootEntry root,
                                             std::vector<LoggerEntry> loggers);

private:
    friend class TreeLogger;

    LoggingConfig(std::vector<AppenderEntry> appenders, RootEntry root, std::vector<LoggerEntry> loggers)
        : appenders_(std::move(appenders)), root_(std::move(root)), loggers_(std::move(loggers)) {}

    std::vector<AppenderEntry> appenders_;
    RootEntry root_;
    std::vector<LoggerEntry> loggers_;
};

}  // namespace logging
