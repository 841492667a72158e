// Files and child processes.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "base/process.hpp"
#include "support/support.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;
using support::TemporaryFolder;

TEST(Files, AFailedReplacementLeavesTheOldBytesAndNoLitter) {
    const TemporaryFolder folder;
    const Path file = folder.write("file", "old");

    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto replaced = replace_file(file, "longer than the limit");
    limit.rlim_cur = RLIM_INFINITY;
    ::setrlimit(RLIMIT_FSIZE, &limit);

    EXPECT_FALSE(replaced);
    EXPECT_EQ(read_file(file).value(), "old");
    EXPECT_EQ(list_folder(folder.path())->size(), 1U);
}

TEST(Files, ALinkIsFollowedAndItsTargetsModeKeptExceptForASecret) {
    const TemporaryFolder folder;
    const Path target = folder.write("elsewhere/target", "old");
    fs::permissions(target, fs::perms{0664});
    fs::create_symlink("elsewhere/target", folder / "link");

    ASSERT_TRUE(replace_file(folder / "link", "new"));
    EXPECT_EQ(read_file(target).value(), "new");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms{0664});

    ASSERT_TRUE(replace_file(folder / "link", "secret", FileAccess::secret()));
    EXPECT_EQ(read_file(target).value(), "new");
    EXPECT_EQ(fs::symlink_status(folder / "link").permissions(), fs::perms{0600});
}

TEST(Files, ALinkNeverLeadsAReplacementOverASpecialFile) {
    const TemporaryFolder folder;
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    fs::create_symlink("pipe", folder / "link");

    EXPECT_FALSE(replace_file(folder / "link", "text"));
    EXPECT_TRUE(fs::is_fifo(folder / "pipe"));
}

TEST(Files, OnlyARegularFileIsRead) {
    const TemporaryFolder folder;
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    for (const Path& path : {folder / "fifo", Path{"/dev/zero"}, folder.path()}) EXPECT_FALSE(read_file(path)) << path;
    EXPECT_TRUE(is_not_found(read_file(folder / "missing").error()));
}

ASYNC_TEST(Process, ReportsOutputAndStatusWithoutWaitingForADaemonItLeaves) {
    const auto ran = co_await run_command({{"sh", "-c", "cat; echo $0 >&2; sleep 30 & exit 3", "a; b"}, "input", 20s});
    CO_ASSERT(ran);
    EXPECT_EQ(std::tie(ran->status, ran->output, ran->errors), std::tuple(3, "input", "a; b\n"));
}

ASYNC_TEST(Process, AMissingOrHangingProgramIsAFailure) {
    EXPECT_TRUE(is_not_found((co_await run_command({{"no-such-program"}})).error()));
    EXPECT_EQ((co_await run_command({{"sleep", "60"}, "", 20ms})).error().cause, std::errc::timed_out);
}

}  // namespace
}  // namespace base
