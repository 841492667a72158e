#include "zolvcore/logger/config.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "base/text.hpp"
#include "logging/console_appender.hpp"
#include "logging/file_appender.hpp"
#include "logging/placeholders.hpp"
#include "logging/syslog_appender.hpp"

namespace zolvcore::logger {
namespace {

using logging::AppenderPtr;
using logging::PatternEncoder;

constexpr logging::Target log{"zolvcore::logger::config"};

constexpr std::uint32_t default_max_size = 10;
constexpr std::uint64_t mebibyte = 1 << 20;
constexpr std::uint32_t archives_kept = 500;

std::string host_name() {
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (::gethostname(name.data(), name.size()) != 0 || !is_utf8(name.data())) return "Unknown hostname";
    return name.data();
}

/// Logs a failure in full, and passes on its summary.
template <class T>
Result<T> summarised(std::string_view what, Result<T> result, logging::Target target = log) {
    if (result) return result;
    const std::string summary = fmt::format("Error creating {}", what);
    target.error("{}: {}", summary, result.error());
    return fail(Error{summary, result.error().cause});
}

Result<AppenderPtr> open_plain_file(const LoggerConfig& logger, PatternEncoder encoder) {
    const Path path = logger.folder / (logger.file_name + (logger.file_name.ends_with(".log") ? "" : ".log"));
    return summarised("logfile appender", logging::FileAppender::open(path.native(), std::move(encoder)));
}

Result<AppenderPtr> open_rolling_file(const LoggerConfig& logger, PatternEncoder encoder) {
    const Path archives = logger.folder / logger.file_name;
    const auto roller = summarised("roller", logging::FixedWindowRoller::build(archives, 0, archives_kept), {"LOGGER"});
    if (!roller) return fail(roller.error());

    const auto bare_name = replace_all(replace_all(logger.file_name, "{}", ""), "$TIME", "");
    const Path active = logger.folder / logging::remove_brace_groups(bare_name);
    const logging::CompoundPolicy policy{{*logger.max_size * mebibyte}, *roller};
    return summarised("RollingFileAppender",
                      logging::RollingFileAppender::open(active.native(), std::move(encoder), policy));
}

Result<AppenderPtr> open_syslog(const LoggerConfig& logger, PatternEncoder encoder) {
    const auto transport = logger.syslog_udp ? logging::SyslogTransport::udp : logging::SyslogTransport::tcp;
    const logging::SyslogHeader header{.process_name = logger.name};
    return summarised("syslog appender",
                      logging::SyslogAppender::open(logger.syslog_address, transport, header, std::move(encoder)));
}

Result<AppenderPtr> open_appender(const LoggerConfig& logger) {
    auto encoder = PatternEncoder::from_pattern(logger.pattern);
    if (logger.kind == LoggerKind::console) return std::make_unique<logging::ConsoleAppender>(std::move(encoder));
    if (logger.kind == LoggerKind::syslog) return open_syslog(logger, std::move(encoder));
    if (logger.max_size) return open_rolling_file(logger, std::move(encoder));
    return open_plain_file(logger, std::move(encoder));
}

bool is_selected(const LoggerRoute& route, const LoggerConfig& logger) {
    return logger.route_targets.empty() || std::ranges::count(logger.route_targets, route.target) > 0;
}

}  // namespace

std::string log_line_pattern() {
    return "[" + host_name() + "] {h({l})} --- {d(%H:%M:%S)} {d(%Y-%m-%d)} --- {m}{n}";
}

LoggerConfig console_logger_config(const std::string& name, Level level) {
    return {
        .kind = LoggerKind::console,
        .name = name,
        .level = level,
        .pattern = log_line_pattern(),
        .routes = {{name, {.level = level, .target = name, .appender = name}}},
    };
}

LoggerConfig file_logger_config(const std::string& name, Level level, const Path& path) {
    LoggerConfig logger = console_logger_config(name, level);
    logger.kind = LoggerKind::file;
    if (is_folder(path)) {
        logger.folder = path;
        return logger;
    }
    logger.folder = path.parent_path().native() + '/';
    logger.file_name = path.filename();
    if (!logger.file_name.contains("{}")) logger.file_name += "{}";
    logger.max_size = default_max_size;
    // A failure shows when the file is opened.
    std::ignore = create_folders(logger.folder);
    return logger;
}

Result<logging::LoggingConfig> build_logging_config(Level root_level, const LoggerRegistry& registry) {
    std::vector<logging::AppenderEntry> appenders;
    std::vector<logging::LoggerEntry> loggers;
    logging::RootEntry root{root_level, {}};
    for (const auto& [key, logger] : registry) {
        for (const auto& [target, route] : logger.routes) {
            if (is_selected(route, logger)) loggers.push_back({target, route.level, {route.appender}, route.additive});
        }
        auto appender = open_appender(logger);
        if (!appender) return fail(appender.error());
        appenders.push_back({logger.name, std::move(*appender)});
        root.appenders.push_back(key);
    }
    return summarised("scrivell config",
                      logging::LoggingConfig::build(std::move(appenders), std::move(root), std::move(loggers)));
}

}  // namespace zolvcore::logger
