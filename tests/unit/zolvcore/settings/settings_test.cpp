#include "zolvcore/settings/settings.hpp"

#include "support/support.hpp"

using namespace zolvcore;
using namespace zolvcore::settings;

namespace {

/// The built-in settings over a file with the given content.
struct Fixture {
    explicit Fixture(std::string_view content) : file(folder.write("workspace/settings.json", content)) {
        store.set_file_path(file);
        for (const auto& setting : built_in_settings()) store.add_setting(setting);
    }

    SettingType value(std::string_view name) const { return store.get_setting(name)->value; }
    Json saved() const { return *parse_json(*read_file(file)); }

    support::TemporaryFolder folder;
    Path file;
    SettingsStore store;
};

Task<> change(SettingsStore& store, SettingChange change) {
    const auto changed = co_await store.set_setting_values({change});
    EXPECT_TRUE(changed);
}

}  // namespace

ASYNC_TEST(Settings, ARefusedEntryCostsNoOtherEntry) {
    for (const auto* content : {R"({"Language":"DE","Proxy_port":8080})", R"({"Proxy_port":8080,"Language":"DE"})",
                                R"({"Language":["a","a"],"Proxy_port":8080})"}) {
        Fixture f{content};
        EXPECT_FALSE(co_await f.store.load());
        EXPECT_EQ(f.value("Language"), SettingType{"FR"});
        EXPECT_EQ(f.value("Proxy_port"), SettingType{8080});
    }
}

ASYNC_TEST(Settings, AValueOfNoKindRefusesTheWholeFile) {
    for (const auto* value : {"null", "1.5", "2147483648", "[1]", R"({"a":1})"}) {
        Fixture f{fmt::format(R"({{"Language":"EN","Proxy_port":{}}})", value)};
        EXPECT_FALSE(co_await f.store.load());
        EXPECT_EQ(f.value("Language"), SettingType{"FR"}) << value;
    }
}

ASYNC_TEST(Settings, ASaveKeepsValuesOfEveryKindAndDropsUnknownKeys) {
    const support::LogCapture log;
    Fixture f{R"({"Proxy_port":"abc","TAMode":["a"],"Language":{"a":"b"},"Colour":"red"})"};
    EXPECT_TRUE(co_await f.store.load());
    EXPECT_TRUE(co_await f.store.save());

    EXPECT_TRUE(log.contains("Setting Colour not initialized in cache. Will be ignored."));
    EXPECT_EQ(f.saved().size(), 21U);
    EXPECT_EQ(f.saved()["Proxy_port"], "abc");
    EXPECT_EQ(f.saved()["TAMode"].dump(), R"(["a"])");
    EXPECT_EQ(f.saved()["Language"].dump(), R"({"a":"b"})");
}

ASYNC_TEST(Settings, OneRefusedChangeStopsAllOfThem) {
    const std::vector<std::pair<SettingChange, std::string>> cases{
        {{"Colour", true}, "Setting Colour doesn't exist"},
        {{"Proxy_type", "FTP"}, "Setting value is not part of the possible values"},
        {{"Proxy_ip_address", "1.2.3.4 5"}, "Setting value holds white space"},
        {{"Traceability_logger_path", "/var\r\nSIGNAL HALT"}, "Setting value holds a control character"},
    };
    Fixture f{"{}"};
    for (const auto& [refused, text] : cases) {
        const auto changed = co_await f.store.set_setting_values({{"Proxy_port", 1}, refused});
        CO_ASSERT(!changed);
        EXPECT_EQ(changed.error().text, text);
        EXPECT_FALSE(is_save_failure(changed.error()));
    }
    EXPECT_EQ(f.value("Proxy_port"), SettingType{-1});
    EXPECT_EQ(*read_file(f.file), "{}");
}

ASYNC_TEST(Settings, AFailedSaveKeepsTheOldValues) {
    Fixture f{"{}"};
    std::filesystem::remove_all(f.file.parent_path());
    const auto changed = co_await f.store.set_setting_values({{"Proxy_port", 1}, {"Proxy_enabled", true}});
    CO_ASSERT(!changed);
    EXPECT_TRUE(is_save_failure(changed.error()));
    EXPECT_EQ(f.value("Proxy_port"), SettingType{-1});
    EXPECT_EQ(f.value("Proxy_enabled"), SettingType{false});
}

ASYNC_TEST(Settings, NothingIsSavedThatCouldNotBeLoadedAgain) {
    Fixture f{R"({"Proxy_port": 8080})"};
    const std::string huge(max_message_size, 'a');
    EXPECT_FALSE(co_await f.store.set_setting_values({{"Traceability_logger_path", huge}}));
    EXPECT_TRUE(co_await f.store.load());
    EXPECT_EQ(f.value("Proxy_port"), SettingType{8080});
}

ASYNC_TEST(Settings, OverlappingChangesAllReachTheFile) {
    Fixture f{"{}"};
    std::vector<Task<>> changes;
    changes.push_back(change(f.store, {"Proxy_port", 8080}));
    changes.push_back(change(f.store, {"Traceability_logger_path", "/var/my logs"}));
    co_await join_all(std::move(changes));
    EXPECT_EQ(f.saved()["Proxy_port"], 8080);
    EXPECT_EQ(f.saved()["Traceability_logger_path"], "/var/my logs");
}
