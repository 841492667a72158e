/*
 * Builds logging configurations from logger presets, logs through the resulting tree into a
 * temporary folder and compares the files found there. The file tests share a pattern of the
 * message alone, so contents and sizes can be compared to the byte. tree_of unwraps the built
 * configuration and so needs one that builds; the failure test calls build_logging_config itself
 * to see the error.
 */
#include "zolvcore/logger/config.hpp"

#include "logging/tree_logger.hpp"
#include "support/support.hpp"

using namespace zolvcore;
using namespace zolvcore::logger;

namespace {

LoggerConfig bare_file_logger(const Path& path) {
    auto logger = file_logger_config("main", Level::info, path);
    logger.pattern = "{m}";
    return logger;
}

logging::TreeLogger tree_of(const LoggerConfig& logger) {
    return logging::TreeLogger{build_logging_config(Level::info, {{logger.name, logger}}).value()};
}

}  // namespace

TEST(LoggerConfig, TheFilePresetRollsAtTenMebibytes) {
    const support::TemporaryFolder folder;
    const auto tree = tree_of(bare_file_logger(folder / "log/agent"));

    // Exactly 10,485,760 bytes, which is still within the limit. "b" goes into the same file and
    // passes it by one byte, so agent0 ends at 10,485,761 and "c" is alone in the new file.
    tree.log({Level::info, "", std::string(10 << 20, 'a')});
    EXPECT_FALSE(path_exists(folder / "log/agent0"));
    tree.log({Level::info, "", "b"});
    tree.log({Level::info, "", "c"});

    EXPECT_EQ(std::filesystem::file_size(folder / "log/agent0"), (10U << 20) + 1);
    EXPECT_EQ(read_file(folder / "log/agent").value(), "c");
}

TEST(LoggerConfig, AFolderGetsAPlainFileAndOnlySelectedRoutesCount) {
    const support::TemporaryFolder folder;
    auto logger = bare_file_logger(folder.path());
    for (const auto* target : {"quiet", "unselected"}) logger.routes[target] = {Level::off, target, "main"};
    // Both routes switch their target off, but only this one is selected. "quiet::below" falls
    // under it by its prefix and is lost, while "unselected" is written as if it had no route.
    logger.route_targets = {"quiet"};
    const auto tree = tree_of(logger);

    for (const auto* target : {"quiet::below", "unselected"}) tree.log({Level::error, target, target});

    EXPECT_EQ(read_file(folder / ".log").value(), "unselected");
}

TEST(LoggerConfig, AFailureIsLoggedInFullAndReturnedAsASummary) {
    const support::TemporaryFolder folder;
    const support::LogCapture log;
    // The default key equals the logger's name; the case with "other" breaks that match to make
    // the last building step fail.
    const auto failure_of = [](const LoggerConfig& logger, const std::string& key = "main") {
        const auto built = build_logging_config(Level::info, {{key, logger}});
        return built ? "" : built.error().text;
    };
    auto syslog = console_logger_config("main", Level::info);
    syslog.kind = LoggerKind::syslog;

    EXPECT_EQ(failure_of(bare_file_logger(folder / "log{}.gz")), "Error creating roller");
    EXPECT_EQ(failure_of(bare_file_logger(folder / "$TIME{%Y}{}")), "Error creating RollingFileAppender");
    EXPECT_EQ(failure_of(syslog), "Error creating syslog appender");
    EXPECT_EQ(failure_of(bare_file_logger(folder / "log"), "other"), "Error creating scrivell config");
    // The returned text stops at the summary, so the cause can be found only in the log.
    EXPECT_TRUE(log.contains("Error creating RollingFileAppender: Is a directory"));
}
