#include "support/support.hpp"

#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!base::start_runtime(4)) return 1;

    const int status = RUN_ALL_TESTS();
#if __has_feature(address_sanitizer)
    __lsan_do_leak_check();
#endif
    base::exit_process(status);
}
