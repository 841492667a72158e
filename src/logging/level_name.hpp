// The names of the levels, as log lines show them.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "logging/log.hpp"

namespace logging {

constexpr std::string_view level_name(Level level) {
    constexpr std::array names{"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    return names.at(std::to_underlying(level));
}

}  // namespace logging
