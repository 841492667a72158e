// The settings store, and its file. For the agent strand only.
//
// Reading never waits. A change is saved first and shown afterwards, so the store only ever holds what the file holds,
// and a change that fails leaves both as they were.
#pragma once

#include "base/async/lock.hpp"
#include "base/files.hpp"
#include "zolvcore/settings/setting.hpp"

namespace zolvcore::settings {

struct SettingChange {
    std::string name;
    SettingType value;
};

class SettingsStore {
public:
    const Path& file_path() const { return path_; }
    void set_file_path(Path path) { path_ = std::move(path); }

    /// Replaces a setting of the same name. The file is not written.
    void add_setting(Setting setting);

    std::optional<Setting> get_setting(std::string_view name) const;
    /// In the order of their ids.
    std::vector<Setting> all_settings() const;

    /// Fails for an unknown name, or a text that the setting does not allow. The value's kind is the caller's affair.
    Result<> check_changes(const std::vector<SettingChange>& changes) const;
    /// Makes all of the changes with one save, or none of them.
    Task<Result<>> set_setting_values(std::vector<SettingChange> changes);

    /// Takes in the file's values. False when the file, or an entry of it, was refused; the other entries still count.
    Task<bool> load();
    Task<Result<>> save() { return set_setting_values({}); }

private:
    using Settings = std::map<std::string, Setting, std::less<>>;

    bool load_entry(SettingChange entry);

    Settings settings_;
    Path path_ = "settings.json";
    Mutex<> saving_;
};

/// The process's store, which the functions below use.
SettingsStore& settings_store();

/// Where the process's store is kept.
Result<Path> settings_file_path();

std::optional<Setting> get_setting(std::string_view name);

/// Nothing when there is no such setting, or its value is of another kind.
template <class Kind>
std::optional<Kind> get_setting_value(std::string_view name) {
    const auto setting = get_setting(name);
    if (!setting || !std::holds_alternative<Kind>(setting->value)) return std::nullopt;
    return std::get<Kind>(setting->value);
}

Task<Result<>> set_setting_value(std::string name, SettingType value);
Task<Result<>> set_setting_values(std::vector<SettingChange> changes);

/// Tells a change that could not be saved from one that was refused.
bool is_save_failure(const Error& error);

}  // namespace zolvcore::settings
