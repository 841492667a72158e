#include "zolvcore/logger/log_functions.hpp"

#include "base/text.hpp"

namespace zolvcore::logger {

void log_message(std::string_view logger_name, std::optional<std::string_view> target, logging::Level level,
                 std::string_view message) {
    if (level == logging::Level::off || !logging::is_within_max_level(level)) return;
    logging::emit({
        .level = level,
        .target = target.value_or(logger_name),
        .message = escape_controls(message),
        .module_path = "zolvcore::logger::log_functions",
        .where = std::source_location::current(),
    });
}

Task<> file_logging_task(Receiver<FileLogItem> items) {
    while (const auto item = co_await items.receive()) {
        log_message(item->logger_name, item->target, item->level, item->message);
    }
    constexpr logging::Target log{"zolvcore::logger::file_logging_thread"};
    log.error("Error receiving log message: channel closed");
}

}  // namespace zolvcore::logger
