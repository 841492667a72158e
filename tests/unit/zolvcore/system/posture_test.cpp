#include <sys/stat.h>

#include "support/support.hpp"
#include "zolvcore/system/encryption_verification/encryption_verification.hpp"
#include "zolvcore/system/os_info/os_info.hpp"
#include "zolvcore/system/smart_switch/smart_switch.hpp"

namespace zolvcore::system {
namespace {

TEST(Posture, TheSystemIsNamedFromEitherReleaseFile) {
    const auto describe = [](std::string_view os_release, std::string_view lsb_release = "") {
        const auto release = os_info::parse_os_release(os_release, lsb_release);
        return fmt::format("{}|{}|{}", os_description(release), os_kind(release), os_version(release));
    };
    EXPECT_EQ(describe("PRETTY_NAME=x\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"),
              "Debian GNU/Linux 12|debian|12.0.0");
    EXPECT_EQ(describe("", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04"), "Ubuntu 22.04|ubuntu|22.4.0");
    EXPECT_EQ(describe("NAME='Other'\nID=other\nID_LIKE=debian\nVERSION_ID=3.1-RC"), "Other 3.1-RC|unknown|3.1-rc");
    EXPECT_EQ(describe("NAME=Other\nBUILD_ID=rolling"), "Other (Unknown version)|unknown|rolling release");
    EXPECT_EQ(describe(""), "Unknown system (Unknown version)|unknown|unknown");
}

ASYNC_TEST(Posture, TheRootIsEncryptedByItsDevicesOrElseByTheCrypttab) {
    const support::TemporaryFolder folder;
    ::setenv("PATH", folder.path().c_str(), 1);
    const auto is_encrypted = [&](std::string findmnt, std::string lsblk, std::string crypttab) {
        ::chmod(folder.write("findmnt", "#!/bin/sh\n" + findmnt).c_str(), 0700);
        ::chmod(folder.write("lsblk", "#!/bin/sh\n" + lsblk).c_str(), 0700);
        return encryption_verification::is_root_encrypted(folder.write("crypttab", crypttab));
    };
    EXPECT_TRUE(co_await is_encrypted("echo ' /dev/x '", R"([ "$3" = /dev/x ] && printf 'PART\r\nCRYPT')", ""));
    EXPECT_FALSE(co_await is_encrypted("echo /dev/x", "echo crypt; exit 1", " # none\n\n"));
    EXPECT_TRUE(co_await is_encrypted("echo /dev/x", "echo part", "swap /dev/y"));
    EXPECT_FALSE(co_await is_encrypted("echo", "echo crypt", "swap /dev/y"));
}

TEST(NetworkWatcher, TheWindowCountsFromTheLastChangeLetThrough) {
    smart_switch::Debouncer debouncer;
    const Instant start{};
    EXPECT_TRUE(debouncer.lets_through(start));
    EXPECT_FALSE(debouncer.lets_through(start + 3s));
    EXPECT_TRUE(debouncer.lets_through(start + 6s));
}

}  // namespace
}  // namespace zolvcore::system
