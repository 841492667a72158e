// Keeps the last so many log files, as numbered archives.
#pragma once

#include <cstdint>
#include <string>

#include "base/files.hpp"

namespace logging {

class FixedWindowRoller {
public:
    /// "{}" in the pattern stands for the index, from `base` for the newest archive to `base + count - 1`. A pattern
    /// with "$TIME" names each archive by the time of its roll instead, and keeps no window.
    static base::Result<FixedWindowRoller> build(std::string pattern, std::uint32_t base, std::uint32_t count);

    /// Makes the closed file the newest archive. After a failure it is still in its place.
    base::Result<> roll_file(const base::Path& file) const;
    std::string debug_text() const;

private:
    FixedWindowRoller(std::string pattern, std::uint32_t base, std::uint32_t count)
        : pattern_(std::move(pattern)), base_(base), count_(count) {}

    base::Path archive(std::uint64_t age) const;
    base::Result<> shift_archives() const;

    std::string pattern_;
    std::uint32_t base_;
    std::uint32_t count_;
};

}  // namespace logging
