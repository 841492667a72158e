#include "zolvcore/logger/logger.hpp"

#include <iostream>
#include <mutex>

#include "base/async/runtime.hpp"
#include "logging/level_name.hpp"
#include "logging/tree_logger.hpp"
#include "zolvcore/logger/log_functions.hpp"

namespace zolvcore::logger {
namespace {

constexpr logging::Target log{"zolvcore::logger::logger"};

struct LoggerState {
    std::mutex mutex;
    std::string main_name = "Main";
    Level root_level = Level::off;
    LoggerRegistry registry;
    /// Null until logging is installed.
    std::unique_ptr<logging::LoggingHandle> handle;
    Sender<FileLogItem> file_logging_sender;
};

LoggerState& logger_state() {
    static auto* const state = new LoggerState;
    return *state;
}

Result<> install_logging(LoggerState& state, Level root_level, LoggerRegistry registry) {
    auto config = build_logging_config(root_level, registry);
    if (!config) return fail(config.error());
    auto handle = std::make_unique<logging::LoggingHandle>(std::move(*config));
    if (!logging::set_logger(*handle)) return fail("Error initializing scrivell");

    state.root_level = root_level;
    state.registry = std::move(registry);
    state.handle = std::move(handle);

    auto [sender, receiver] = make_channel<FileLogItem>(unbounded);
    state.file_logging_sender = std::move(sender);
    spawn(make_strand(), file_logging_task(std::move(receiver)));

    log.info("Logging initialized with level: {}", logging::level_name(root_level));
    return ok;
}

void init_first_logger(LoggerState& state, const std::string& name, const LoggerConfig& config) {
    std::cout << "Initializing logger" << '\n' << std::flush;
    state.main_name = name;
    const auto installed = install_logging(state, config.level, {{name, config}});
    if (installed) return;

    const auto& [summary, cause] = installed.error();
    const std::string message = "Error configuring desktop logging: " + summary;
    log.error("{}", message);
    // There is most likely no logger to take that record.
    std::cerr << message << (cause ? ": " + cause.message() : "") << '\n';
}

Result<> rebuild(LoggerState& state) {
    auto config = build_logging_config(state.root_level, state.registry);
    if (!config) return fail(config.error());
    state.handle->replace_config(std::move(*config));
    return ok;
}

}  // namespace

void init_logger(const std::string& name, LoggerConfig config) {
    LoggerState& state = logger_state();
    const std::lock_guard lock{state.mutex};
    if (!state.handle) {
        init_first_logger(state, name, config);
    } else if (!state.registry.try_emplace(name, std::move(config)).second) {
        log.error("Logger {} already initialized", name);
    } else if (const auto rebuilt = rebuild(state); !rebuilt) {
        log.error("Error initializing logger: {}", rebuilt.error());
    } else {
        log.info("Logger {} initialized", name);
    }
}

void update_logger_config(const std::string& name, const LoggerRoute& route) {
    LoggerState& state = logger_state();
    const std::lock_guard lock{state.mutex};
    if (!state.handle) return;
    if (!state.registry.contains(name)) {
        log.error("Logger {} not found in configs", name);
        return;
    }
    state.registry.at(name).routes[route.target] = route;
    if (const auto rebuilt = rebuild(state); !rebuilt) {
        log_message(name, "LOGGER", Level::error, "Error updating logger config: " + rebuilt.error().text);
    }
}

bool is_logger_configured() {
    const std::lock_guard lock{logger_state().mutex};
    return logger_state().handle != nullptr;
}

std::string main_logger_name() {
    const std::lock_guard lock{logger_state().mutex};
    return logger_state().main_name;
}

}  // namespace zolvcore::logger
