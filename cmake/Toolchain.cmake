# The compiler, its warnings and the flags that every target shares.

# g++ 12 destroys aggregate temporaries in a co_await expression twice.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    message(FATAL_ERROR "clang 19 or newer is required: run scripts/setup and configure with a preset")
endif()

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

find_program(CCACHE ccache)
if(CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_DEPEND=1 CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE})
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

add_compile_options(-Wall -Wextra -Wconversion -Wno-sign-conversion -Wimplicit-fallthrough
    -Wno-missing-field-initializers -Werror)
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED _GLIBCXX_ASSERTIONS)
add_link_options(-fuse-ld=lld)

# The agent runs as root and reads what strangers send it.
add_compile_options(-fPIE -fstack-protector-strong -fstack-clash-protection
    $<$<CONFIG:Release>:-D_FORTIFY_SOURCE=3>)
add_link_options(-pie LINKER:-z,relro,-z,now,-z,noexecstack)

set(ZOLVANE_SANITIZERS "" CACHE STRING "Value for -fsanitize=, or empty for none")
if(ZOLVANE_SANITIZERS)
    add_compile_options(-fsanitize=${ZOLVANE_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${ZOLVANE_SANITIZERS})
    # This check needs a pipe of its own, and reports sound objects when a test has used up the descriptors.
    add_compile_options(-fno-sanitize=vptr)
    # A recycled coroutine frame would hide its use after free.
    add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
endif()
