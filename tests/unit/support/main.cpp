#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/support.hpp"

#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

/// Tests may change /etc, so they run only in a sandbox: a program started outside one
/// starts itself again inside, as ctest does.
void enter_sandbox(char** argv) {
    if (std::getenv("ZOLVANE_SANDBOXED")) return;
    char self[PATH_MAX];
    const auto length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::perror("/proc/self/exe");
        std::exit(1);
    }
    self[length] = '\0';
    std::vector<char*> arguments{const_cast<char*>(ZOLVANE_SANDBOX), self};
    for (char** argument = argv + 1; *argument; ++argument) arguments.push_back(*argument);
    arguments.push_back(nullptr);
    execv(ZOLVANE_SANDBOX, arguments.data());
    std::perror(ZOLVANE_SANDBOX);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    enter_sandbox(argv);
    testing::InitGoogleMock(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!base::start_runtime(4)) return 1;

    const int status = RUN_ALL_TESTS();
#if __has_feature(address_sanitizer)
    __lsan_do_leak_check();
#endif
    base::exit_process(status);
}
