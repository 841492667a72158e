// The wall clock as text. Safe on any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace logging {

enum class TimeZone : bool { local, utc };

/// Takes the directives of strftime, and "%+" for RFC 3339 with microseconds. Month and day names are English.
std::string format_time(std::string_view format, TimeZone zone = TimeZone::local,
                        std::chrono::system_clock::time_point time = std::chrono::system_clock::now());

}  // namespace logging
