// Routes each record by its target to the appenders of a configuration. Safe on any thread.
//
// An appender that fails is reported on the standard error stream, and the record still reaches the others.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "logging/logging_config.hpp"

namespace logging {

/// One configuration as a tree with a node for each component of a logger's name. It never changes.
class TreeLogger {
public:
    explicit TreeLogger(LoggingConfig config);

    /// The highest level that any node lets through.
    Level max_level() const { return max_level_; }

    bool enabled(Level level, std::string_view target) const { return level <= find(target).level; }
    void log(const Record& record) const;
    void flush() const;

private:
    struct LoggerNode {
        Level level = Level::off;
        std::vector<std::size_t> appenders;
        std::map<std::string, LoggerNode, std::less<>> children = {};
    };

    std::vector<std::size_t> indexes_of(const std::vector<std::string>& appender_names) const;
    void insert(const LoggerEntry& logger);
    const LoggerNode& find(std::string_view target) const;

    std::vector<AppenderEntry> appenders_;
    LoggerNode root_;
    Level max_level_;
};

/// The logger to install. Its configuration can be replaced while other threads log: a call that has begun ends with
/// the old one, whose files close after that.
class LoggingHandle final : public Logger {
public:
    explicit LoggingHandle(LoggingConfig config) { replace_config(std::move(config)); }

    /// Also sets the process's maximum level.
    void replace_config(LoggingConfig config);

    bool enabled(Level level, std::string_view target) const override { return current()->enabled(level, target); }
    void log(const Record& record) override { current()->log(record); }
    void flush() override { current()->flush(); }

private:
    std::shared_ptr<const TreeLogger> current() const;

    /// Held only while the pointer is copied.
    mutable std::mutex mutex_;
    std::shared_ptr<const TreeLogger> tree_;
};

}  // namespace logging
