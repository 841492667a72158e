/*
 * Reads `errno` behind a real call, and reports a broken invariant on standard error before
 * aborting.
 */
#include "base/result.hpp"

#include <cstdio>
#include <cstdlib>

namespace base {

int last_errno() {
    return errno;
}

void panic(std::string_view what, std::source_location where) {
    fmt::print(stderr, "internal error at {}:{}: {}\n", where.file_name(), where.line(), what);
    std::abort();
}

}  // namespace base
