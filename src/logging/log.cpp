#include "logging/log.hpp"

#include "base/text.hpp"

namespace logging {
namespace {

std::atomic<Logger*> installed_logger = nullptr;

}  // namespace

bool set_logger(Logger& logger) {
    Logger* none = nullptr;
    return installed_logger.compare_exchange_strong(none, &logger);
}

void emit(const Record& record) {
    Logger* logger = installed_logger.load();
    if (logger && is_within_max_level(record.level)) logger->log(record);
}

void Target::write(Level level, std::source_location where, fmt::string_view format, fmt::format_args arguments) const {
    const Logger* logger = installed_logger.load();
    if (!logger || !logger->enabled(level, name)) return;
    emit({level, name, base::escape_controls(fmt::vformat(format, arguments)), name, where});
}

}  // namespace logging
