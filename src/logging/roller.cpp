#include "logging/roller.hpp"

#include <unistd.h>

#include <iostream>

#include "base/text.hpp"
#include "logging/placeholders.hpp"

namespace logging {
namespace {

using namespace base;
namespace fs = std::filesystem;

/// A missing source is no failure: the window need not be full.
Result<> move_file(const Path& source, const Path& destination) {
    std::error_code error;
    fs::rename(source, destination, error);
    if (!error || error == std::errc::no_such_file_or_directory) return ok;

    // The destination may lie on another file system.
    if (fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error)) fs::remove(source, error);
    return error ? fail(error) : ok;
}

}  // namespace

Result<FixedWindowRoller> FixedWindowRoller::build(std::string pattern, std::uint32_t base, std::uint32_t count) {
    if (remove_brace_groups(pattern) == pattern) {
        return fail("the pattern {} does not contain `$TIME{{}}` nor `{{}}`. You should have at least one of them.",
                    pattern);
    }
    if (Path{pattern}.extension() == ".gz") return fail("gzip compression requires the `gzip` feature");
    return FixedWindowRoller{std::move(pattern), base, count};
}

Result<> FixedWindowRoller::roll_file(const Path& file) const {
    if (count_ == 0) return ::unlink(file.c_str()) == 0 ? ok : fail_errno();

    const bool named_by_time = pattern_.contains("$TIME");
    const Path newest = named_by_time ? Path{expand_time(pattern_)} : archive(0);
    if (auto created = create_folders(newest.parent_path()); !created) return created;
    if (!named_by_time) {
        if (auto shifted = shift_archives(); !shifted) return shifted;
    }
    auto moved = move_file(file, newest);
    if (!moved) {
        std::cout << fmt::format("err compressing: {}, dst: {}\n", in_quotes(file.native()),
                                 in_quotes(newest.native()));
    }
    return moved;
}

std::string FixedWindowRoller::debug_text() const {
    return fmt::format("FixedWindowRoller {{ pattern: {}, base: {}, count: {}, compression: None }}",
                       in_quotes(pattern_), base_, count_);
}

Path FixedWindowRoller::archive(std::uint64_t age) const {
    return expand_environment(replace_all(pattern_, "{}", std::to_string(base_ + age)));
}

Result<> FixedWindowRoller::shift_archives() const {
    const bool folders_vary = archive(0).parent_path() != archive(1).parent_path();
    for (auto age = count_ - 1; age > 0; --age) {
        const Path destination = archive(age);
        if (folders_vary) {
            if (auto created = create_folders(destination.parent_path()); !created) return created;
        }
        if (auto moved = move_file(archive(age - 1), destination); !moved) return moved;
    }
    return ok;
}

}  // namespace logging
