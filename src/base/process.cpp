/*
 * Runs a program to its end and collects its status and output. `run_command` hands the whole
 * blocking run to `blocking`; there `run_to_end` fills the input stream, starts the child, waits
 * for its exit and only then reads the two outputs. The streams are shared with the child by
 * descriptor, file position included, which is why they are rewound before each reading.
 */
#include "base/process.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <csignal>

#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace base {
namespace {

/// The child's three standard streams. Files in memory rather than pipes: they never fill up, and a daemon that
/// inherits them keeps nobody waiting for their end.
using StandardStreams = std::array<UniqueFd, 3>;

Result<StandardStreams> make_streams(std::string_view input) {
    StandardStreams streams;
    for (UniqueFd& stream : streams) {
        // Closed in any program started meanwhile; the copies that `start` makes with dup2 lose
        // the flag and stay open in the child.
        stream = UniqueFd{::memfd_create("command", MFD_CLOEXEC)};
        if (!stream) return fail_errno();
    }
    // Writing leaves the position at the end of the input, and the child shares that position, so
    // without the rewinding it would read nothing.
    if (const auto written = write_all(streams[STDIN_FILENO].get(), input); !written) return fail(written.error());
    ::lseek(streams[STDIN_FILENO].get(), 0, SEEK_SET);
    return streams;
}

// The child's writes have moved the shared position to the end, hence the rewinding. A failed read
// counts as no output.
std::string content_of(const UniqueFd& stream) {
    ::lseek(stream.get(), 0, SEEK_SET);
    return read_to_end(stream.get()).value_or("");
}

Result<pid_t> start(std::vector<std::string> arguments, const StandardStreams& streams) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        // A C string ends at its first zero byte, so such an argument would reach the program cut
        // short.
        if (argument.contains('\0')) return fail_errno(EINVAL);
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: closing from 3 on first would close the streams before they are copied to
    // 0, 1 and 2.
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, streams[fd].get(), fd);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The agent ignores SIGPIPE, which a child would inherit.
    sigset_t restored;
    sigemptyset(&restored);
    sigaddset(&restored, SIGPIPE);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &restored);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t child = 0;
    // Returns the error number itself, so `errno` is not consulted.
    const int error = ::posix_spawnp(&child, argv.front(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return fail_errno(error);
    return child;
}

Result<int> wait_for_exit(pid_t child, Duration time_limit) {
    // A kernel without process descriptors gets no time limit.
    const UniqueFd process{static_cast<int>(::syscall(SYS_pidfd_open, child, 0))};
    pollfd exited{process.get(), POLLIN, 0};
    // Rounded up, so that a limit of 0.4 ms waits 1 ms instead of not at all.
    const auto limit = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(time_limit).count());
    const bool late = process && TEMP_FAILURE_RETRY(::poll(&exited, 1, limit)) == 0;
    if (late) ::kill(child, SIGKILL);

    int status = 0;
    // Also reached after the kill, to collect the dead child, which would otherwise stay as a
    // zombie.
    if (TEMP_FAILURE_RETRY(::waitpid(child, &status, 0)) < 0) return fail_errno();
    if (late) return fail(std::make_error_code(std::errc::timed_out));
    // Exit status 3 gives 3; an end by SIGTERM, signal 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result<CommandOutput> run_to_end(const Command& command) {
    const auto streams = make_streams(command.input);
    if (!streams) return fail(streams.error());
    const auto child = start(command.arguments, *streams);
    if (!child) return fail(child.error());
    const auto status = wait_for_exit(*child, command.time_limit);
    if (!status) return fail(status.error());
    return CommandOutput{*status, content_of((*streams)[STDOUT_FILENO]), content_of((*streams)[STDERR_FILENO])};
}

}  // namespace

Task<Result<CommandOutput>> run_command(Command command) {
    co_return co_await blocking([&] { return run_to_end(command); });
}

std::optional<Path> find_program(std::string_view name) {
    const char* search_path = std::getenv("PATH");
    for (const std::string_view folder : split(search_path ? search_path : "/bin:/usr/bin", ":")) {
        Path candidate = Path{folder} / name;
        // Folders can pass the X_OK test too, where it means that they may be entered.
        if (::access(candidate.c_str(), X_OK) == 0 && !is_folder(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace base
