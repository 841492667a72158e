/*
 * Adds loggers one by one to the running configuration and reads back which file received which
 * lines. The order of calls matters, since the first logger that starts becomes the main one.
 */
#include "zolvcore/logger/logger.hpp"

#include "support/support.hpp"
#include "zolvcore/logger/log_functions.hpp"

using namespace zolvcore;
using namespace zolvcore::logger;

TEST(Logger, LoggersAndRoutesJoinTheRunningConfiguration) {
    const support::TemporaryFolder folder;
    const auto add_logger = [&](const std::string& name, const Path& path) {
        auto logger = file_logger_config(name, Level::info, path);
        logger.pattern = "{m}|";
        init_logger(name, logger);
    };

    // The parent of this path is a plain file, so the log cannot be created. The failure must
    // leave the name free for the next call.
    add_logger("first", folder.write("plain file", "") / "log");
    EXPECT_FALSE(is_logger_configured());
    add_logger("first", folder / "first");
    add_logger("first", folder / "again");
    add_logger("second", folder / "second");
    update_logger_config("first", {Level::debug, "chatty", "first"});
    update_logger_config("third", {});

    log_message("first", "chatty::below", Level::debug, "routed\n");
    log_message("first", std::nullopt, Level::debug, "above the level");
    log_message("first", std::nullopt, Level::off, "no level");

    EXPECT_EQ(main_logger_name(), "first");
    const std::string for_both = "Logger second initialized|Logger third not found in configs|";
    // The line break inside the message is written as a backslash and an n, so one message stays
    // on one line.
    EXPECT_EQ(read_file(folder / "first").value(),
              "Logging initialized with level: INFO|Logger first already initialized|" + for_both + "routed\\n|");
    EXPECT_EQ(read_file(folder / "second").value(), for_both);
}
