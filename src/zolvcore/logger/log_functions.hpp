// Logging with a level and a target that are known only at run time. Safe on any thread.
#pragma once

#include <optional>
#include <string>

#include "base/async/channel.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::logger {

/// The record's target is `target`, or else the logger's name. `Level::off` logs nothing.
void log_message(std::string_view logger_name, std::optional<std::string_view> target, logging::Level level,
                 std::string_view message);

struct FileLogItem {
    logging::Level level;
    std::string message;
    std::string logger_name;
    std::optional<std::string_view> target;  ///< A literal.
};

/// Logs the channel's items in their order, until it closes.
Task<> file_logging_task(Receiver<FileLogItem> items);

}  // namespace zolvcore::logger
