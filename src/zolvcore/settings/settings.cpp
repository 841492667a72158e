#include "zolvcore/settings/settings.hpp"

#include <algorithm>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "zolvcore/config/workspace.hpp"

namespace zolvcore::settings {
namespace {

constexpr logging::Target log{"zolvcore::settings::settings"};

constexpr std::string_view save_failure = "Failed to save settings file";

Result<> check_possible_values(const Setting& setting, const SettingType& value) {
    const auto* text = std::get_if<std::string>(&value);
    const auto& possible = setting.possible_values;
    if (!text || possible.empty() || std::ranges::count(possible, *text) > 0) return ok;
    std::cout << fmt::format("Setting value {} is not part of the possible values\n", escape_controls(*text))
              << std::flush;
    return fail("Setting value is not part of the possible values");
}

Result<> check_text_rule(const Setting& setting, const SettingType& value) {
    const auto* text = std::get_if<std::string>(&value);
    if (!text || setting.text_rule == TextRule::any) return ok;
    if (has_control_character(*text)) return fail("Setting value holds a control character");
    if (setting.text_rule == TextRule::one_word && has_white_space(*text)) {
        return fail("Setting value holds white space");
    }
    return ok;
}

bool repeats_a_text(const SettingType& value) {
    const auto* list = std::get_if<TextList>(&value);
    return list && std::set(list->begin(), list->end()).size() != list->size();
}

Result<std::vector<SettingChange>> parse_settings(std::string_view text) {
    const auto document = parse_json(text);
    if (!document) return fail(document.error());
    if (!document->is_object()) return fail("expected an object");

    std::vector<SettingChange> entries;
    for (const auto& [name, member] : document->items()) {
        auto value = setting_value_from_json(member);
        if (!value) return fail("the value of {} matches none of the kinds of setting", name);
        entries.push_back({name, std::move(*value)});
    }
    return entries;
}

}  // namespace

void SettingsStore::add_setting(Setting setting) {
    if (check_possible_values(setting, setting.value)) settings_[setting.name] = setting;
}

std::optional<Setting> SettingsStore::get_setting(std::string_view name) const {
    const auto found = settings_.find(name);
    if (found == settings_.end()) return std::nullopt;
    return found->second;
}

std::vector<Setting> SettingsStore::all_settings() const {
    std::vector<Setting> all;
    for (const auto& [name, setting] : settings_) all.push_back(setting);
    std::ranges::sort(all, {}, &Setting::id);
    return all;
}

Result<> SettingsStore::check_changes(const std::vector<SettingChange>& changes) const {
    for (const auto& [name, value] : changes) {
        const auto setting = get_setting(name);
        if (!setting) return fail("Setting {} doesn't exist", name);
        if (auto possible = check_possible_values(*setting, value); !possible) return possible;
        if (auto safe = check_text_rule(*setting, value); !safe) return safe;
    }
    return ok;
}

Task<Result<>> SettingsStore::set_setting_values(std::vector<SettingChange> changes) {
    if (auto allowed = check_changes(changes); !allowed) co_return allowed;

    const Turn turn = co_await saving_.lock();
    Json document = Json::object();
    for (const auto& [name, setting] : settings_) document[name] = setting_value_to_json(setting.value);
    for (const auto& [name, value] : changes) document[name] = setting_value_to_json(value);

    const auto saved = co_await blocking([path = path_, text = to_pretty_json_text(document)]() -> Result<> {
        // The next start could not read such a file, and would reset every setting.
        if (text.size() > max_message_size) return fail("The settings are too large");
        return replace_file(path, text);
    });
    if (!saved) {
        log.error("An error occurred when trying to save file settings.json");
        co_return fail(Error{std::string{save_failure}, saved.error().cause});
    }
    for (auto& [name, value] : changes) settings_.at(name).value = std::move(value);
    co_return ok;
}

Task<bool> SettingsStore::load() {
    const auto text = co_await blocking([path = path_] { return read_text_file(path); });
    if (!text) {
        log.error("Failed to read the settings file: {}", text.error());
        co_return false;
    }
    auto entries = parse_settings(*text);
    if (!entries) {
        log.error("Error when trying to deserialize settings: {}", entries.error());
        co_return false;
    }
    bool all_accepted = true;
    for (auto& entry : *entries) all_accepted &= load_entry(std::move(entry));
    co_return all_accepted;
}

bool SettingsStore::load_entry(SettingChange entry) {
    const auto found = settings_.find(entry.name);
    if (found == settings_.end()) {
        log.error("Setting {} not initialized in cache. Will be ignored.", entry.name);
        return true;
    }
    Setting& setting = found->second;
    if (repeats_a_text(entry.value) || !check_possible_values(setting, entry.value)) return false;
    setting.value = std::move(entry.value);
    return true;
}

SettingsStore& settings_store() {
    static auto* const store = new SettingsStore;
    return *store;
}

Result<Path> settings_file_path() {
    const auto workspace = config::get_workspace_folder();
    if (!workspace) return workspace;
    return *workspace / "settings.json";
}

std::optional<Setting> get_setting(std::string_view name) {
    return settings_store().get_setting(name);
}

Task<Result<>> set_setting_value(std::string name, SettingType value) {
    return set_setting_values({{std::move(name), std::move(value)}});
}

Task<Result<>> set_setting_values(std::vector<SettingChange> changes) {
    return settings_store().set_setting_values(std::move(changes));
}

bool is_save_failure(const Error& error) {
    return error.text == save_failure;
}

}  // namespace zolvcore::settings
