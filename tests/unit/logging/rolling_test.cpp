#include <cstdlib>

#include "logging/file_appender.hpp"
#include "logging/placeholders.hpp"
#include "support/support.hpp"

using namespace base;
using namespace logging;

namespace {

using Files = std::map<std::string, std::string>;

class Rolling : public testing::Test {
protected:
    void open(std::string_view archives, std::uint32_t count, std::uint64_t limit, OpenMode mode = OpenMode::append) {
        const CompoundPolicy policy{{limit}, FixedWindowRoller::build(folder / archives, 0, count).value()};
        appender =
            RollingFileAppender::open((folder / "log").native(), PatternEncoder::from_pattern("{m}"), policy, mode)
                .value();
    }

    Result<> append(std::string_view message) { return appender->append_record({Level::info, "", message}); }

    void append_all(std::initializer_list<std::string_view> messages) {
        for (const auto message : messages) EXPECT_TRUE(append(message));
    }

    Files files() const {
        Files found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator{folder.path()}) {
            if (entry.is_regular_file()) found[entry.path().lexically_relative(folder.path())] = *read_file(entry);
        }
        return found;
    }

    support::TemporaryFolder folder;
    AppenderPtr appender;
};

}  // namespace

TEST_F(Rolling, AFileRollsAfterTheRecordThatTakesItPastTheLimit) {
    folder.write("log", "old");
    open("log{}", 500, 5);
    append_all({"45"});
    EXPECT_EQ(files(), (Files{{"log", "old45"}}));
    append_all({"6", "new"});
    EXPECT_EQ(files(), (Files{{"log", "new"}, {"log0", "old456"}}));
}

TEST_F(Rolling, ATruncatedFileCountsFromNothing) {
    folder.write("log", "old");
    open("log{}", 2, 3, OpenMode::truncate);
    append_all({"ne", "w"});
    EXPECT_EQ(files(), (Files{{"log", "new"}}));
}

TEST_F(Rolling, TheOldestArchiveLeavesTheWindow) {
    open("age{}/log", 3, 0);
    append_all({"a", "b", "c", "d"});
    EXPECT_EQ(files(), (Files{{"age0/log", "d"}, {"age1/log", "c"}, {"age2/log", "b"}}));
}

TEST_F(Rolling, NoWindowIsKeptWithoutACountOrWithATimeStamp) {
    open("log{}", 0, 0);
    append_all({"a"});
    EXPECT_EQ(files(), Files{});

    open("at$TIME{%%}", 5, 0);
    append_all({"a", "b"});
    EXPECT_EQ(files(), (Files{{"at%", "b"}}));
}

TEST_F(Rolling, AFailedRollLosesNoRecord) {
    const Path obstacle = folder.write("archives", "");
    open("archives/log{}", 2, 0);
    EXPECT_FALSE(append("a"));
    std::filesystem::remove(obstacle);
    append_all({"b"});
    EXPECT_EQ(files(), (Files{{"archives/log0", "ab"}}));
}

TEST(Placeholders, OneThatIsMalformedOrUnsetStaysAsItIs) {
    ::setenv("ZOLVANE.é", "$ENV{ZOLVANE.é}!", 1);
    ::setenv("A-B", "value", 1);
    EXPECT_EQ(expand_placeholders("$ENV{ZOLVANE.é}/$TIME{%%}-$TIME{x}"), "$ENV{ZOLVANE.é}!/%-x");
    for (const auto* text : {"$ENV{NOT_SET}", "$ENV{A-B}", "$ENV{PATH", "a$TIME{%Y"}) {
        EXPECT_EQ(expand_placeholders(text), text);
    }
    EXPECT_EQ(remove_brace_groups("a{x}b{}c{y"), "abc{y");
}
