// How the rest of the program logs. A source file names its target once and writes through it:
//
//     constexpr logging::Target log{"zolvcore::routing::nat::nat"};
//     log.warn("No gateway for network {}", identifier);
//
// A record above the maximum level costs one load and is never formatted. Control characters in a message are escaped,
// so no peer's text can forge a line. Safe on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace logging {

/// The level of a record, and as a filter the highest level let through.
enum class Level : std::uint8_t { off, error, warn, info, debug, trace };

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view module_path;
    std::source_location where;
};

/// Where records go.
class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() = 0;
};

/// Installs the process's logger, which must last as long as the process. False when there already is one.
bool set_logger(Logger& logger);

namespace detail {
inline std::atomic<Level> max_level = Level::off;
}

inline void set_max_level(Level level) {
    detail::max_level.store(level, std::memory_order_relaxed);
}

inline bool is_within_max_level(Level level) {
    return level <= detail::max_level.load(std::memory_order_relaxed);
}

/// Hands a finished record to the logger, as it is.
void emit(const Record& record);

/// A format string checked at compile time, with the place where it was written.
template <class... Arguments>
struct LocatedFormat {
    template <class Text>
    consteval LocatedFormat(const Text& literal, std::source_location at = std::source_location::current())
        : text(literal), where(at) {}

    fmt::format_string<const Arguments&...> text;
    std::source_location where;
};

template <class... Arguments>
using Format = LocatedFormat<std::type_identity_t<Arguments>...>;

/// The module path under which a source file logs.
struct Target {
    std::string_view name;

    template <class... Arguments>
    void at(Level level, Format<Arguments...> format, const Arguments&... arguments) const {
        if (is_within_max_level(level)) write(level, format.where, format.text, fmt::make_format_args(arguments...));
    }
    template <class... Arguments>
    void error(Format<Arguments...> format, const Arguments&... arguments) const {
        at(Level::error, format, arguments...);
    }
    template <class... Arguments>
    void warn(Format<Arguments...> format, const Arguments&... arguments) const {
        at(Level::warn, format, arguments...);
    }
    template <class... Arguments>
    void info(Format<Arguments...> format, const Arguments&... arguments) const {
        at(Level::info, format, arguments...);
    }
    template <class... Arguments>
    void debug(Format<Arguments...> format, const Arguments&... arguments) const {
        at(Level::debug, format, arguments...);
    }
    template <class... Arguments>
    void trace(Format<Arguments...> format, const Arguments&... arguments) const {
        at(Level::trace, format, arguments...);
    }

private:
    void write(Level level, std::source_location where, fmt::string_view format, fmt::format_args arguments) const;
};

}  // namespace logging
