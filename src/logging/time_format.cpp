#include "logging/time_format.hpp"

#include <array>
#include <ctime>

#include <fmt/format.h>

namespace logging {
namespace {

using namespace std::chrono;

std::tm calendar_time(system_clock::time_point time, TimeZone zone) {
    const std::time_t whole_seconds = system_clock::to_time_t(time);
    std::tm calendar{};
    if (zone == TimeZone::local) {
        ::localtime_r(&whole_seconds, &calendar);
    } else {
        ::gmtime_r(&whole_seconds, &calendar);
        calendar.tm_zone = "UTC";
    }
    return calendar;
}

/// What "%+" stands for, in terms that strftime knows.
std::string rfc3339_format(system_clock::time_point time, const std::tm& calendar) {
    const auto fraction = duration_cast<microseconds>(time - floor<seconds>(time));
    const hh_mm_ss offset{seconds{calendar.tm_gmtoff}};
    return fmt::format("%FT%T.{:06}{}{:02}:{:02}", fraction.count(), offset.is_negative() ? '-' : '+',
                       offset.hours().count(), offset.minutes().count());
}

}  // namespace

std::string format_time(std::string_view format, TimeZone zone, system_clock::time_point time) {
    const std::tm calendar = calendar_time(time, zone);
    std::string directives;
    while (!format.empty()) {
        const auto next = format.substr(0, format.starts_with('%') ? 2 : 1);
        directives += next == "%+" ? rfc3339_format(time, calendar) : std::string{next};
        format.remove_prefix(next.size());
    }
    std::array<char, 4096> text;
    return {text.data(), std::strftime(text.data(), text.size(), directives.c_str(), &calendar)};
}

}  // namespace logging
