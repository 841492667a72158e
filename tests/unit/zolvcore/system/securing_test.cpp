#include "zolvcore/system/securing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "support/support.hpp"

using namespace zolvcore;
using namespace zolvcore::system;

namespace {

std::string access_of(const Path& path) {
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return fmt::format("{}:{} {:o}", status.st_uid, status.st_gid, status.st_mode & ALLPERMS);
}

std::string failure_of(const Result<>& result) {
    return result ? "" : result.error().text;
}

class Securing : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root can change owners";
    }

    Path open_file(const Path& name) const {
        const Path file = folder.write(name, "secret");
        EXPECT_EQ(::chown(file.c_str(), 7, 7) + ::chmod(file.c_str(), 0666), 0);
        return file;
    }

    support::TemporaryFolder folder;
};

}  // namespace

TEST_F(Securing, AWholeTreeGoesToTheAdministrator) {
    const Path cookie = open_file("secrets/inner/cookie");
    EXPECT_TRUE(secure_folder(folder / "secrets"));
    EXPECT_EQ(access_of(folder / "secrets"), "0:0 700");
    EXPECT_EQ(access_of(folder / "secrets/inner"), "0:0 700");
    EXPECT_EQ(access_of(cookie), "0:0 600");

    EXPECT_TRUE(secure_folder(folder / "a/b"));
    EXPECT_EQ(access_of(folder / "a/b"), "0:0 700");

    const Path single = open_file("single");
    EXPECT_EQ(failure_of(secure_folder(single)), "File exists");
    EXPECT_TRUE(secure_file(single));
    EXPECT_EQ(access_of(single), "0:0 600");
}

TEST_F(Securing, EveryLinkIsRefusedAndItsTargetLeftAlone) {
    const Path target = open_file("target");
    for (const Path& leads_to : {target, folder / "nowhere", folder.path()}) {
        const Path link = folder / "tree/link";
        std::filesystem::create_directory(link.parent_path());
        std::filesystem::create_symlink(leads_to, link);
        const std::string refusal = "Refusing to secure symlink: " + link.string();
        for (const auto secure : {secure_folder, secure_folder_tree, secure_file}) {
            EXPECT_EQ(failure_of(secure(link)), refusal);
        }
        EXPECT_EQ(failure_of(secure_folder_tree(link.parent_path())), refusal);
        std::filesystem::remove(link);
    }
    EXPECT_EQ(access_of(target), "7:7 666");
}

TEST_F(Securing, OnlyAMissingPathCountsAsSecured) {
    const Path file = open_file("file");
    for (const auto secure : {secure_folder_tree, secure_file}) {
        EXPECT_TRUE(secure(folder / "missing"));
        EXPECT_FALSE(secure(file / "below"));
    }
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0666), 0);
    EXPECT_EQ(failure_of(secure_folder_tree(folder.path())), "Unsupported file type: " + (folder / "pipe").string());
}
