#include "user_agent/ipc/settings_commands.hpp"

#include "build_settings.hpp"
#include "user_agent/ipc/events.hpp"
#include "user_agent/settings/settings.hpp"

namespace user_agent::ipc {
namespace {

using namespace settings;

constexpr logging::Target log{"user_agent::ipc::ipc"};

Json setting_object(const Setting& setting) {
    return {
        {"admin", setting.admin},
        {"config", setting.config},
        {"id", setting.id},
        {"name", setting.name},
        {"possible_value", setting.possible_values},
        {"type", setting.type()},
        {"value", setting_value_to_json(setting.value)},
    };
}

Result<Setting> read_setting(const Json& data) {
    const auto id = read_field<std::int32_t>(data, "id", "Invalid id");
    if (!id) return fail(id.error());
    for (const Setting& setting : settings_store().all_settings()) {
        if (setting.id == *id) return setting;
    }
    return fail("No setting corresponding to given id");
}

/// An empty value of the kind that the request names.
Result<SettingType> read_kind(const Json& data, const Setting& setting) {
    const auto type = read_field<std::int64_t>(data, "type", "id has a bad type");
    if (!type) return fail(type.error());
    const auto kind = empty_setting_value(*type);
    // A list has a refusal of its own, whatever the setting.
    if (!kind || (*type != setting.type() && !std::holds_alternative<TextList>(*kind))) return fail("invalid type");
    return *kind;
}

Result<SettingType> read_integer(const Json& data, const Setting& setting) {
    const auto number = read_field<std::int32_t>(data, "value", "invalid int type");
    if (!number) return fail(number.error());
    // The daemons would never get it, while the client had been told that it was taken.
    if (setting.range && !setting.range->contains(*number)) return fail("value out of range");
    return *number;
}

Result<SettingType> read_value(const Json& data, const Setting& setting, const SettingType& kind) {
    if (std::holds_alternative<bool>(kind)) return read_field<bool>(data, "value", "invalid bool type");
    if (std::holds_alternative<std::int32_t>(kind)) return read_integer(data, setting);
    if (std::holds_alternative<std::string>(kind)) return read_field<std::string>(data, "value", "invalid str type");
    return fail(std::holds_alternative<TextList>(kind) ? "List not implemented" : "invalid type");
}

Task<Result<>> change_setting(const Json* data) {
    if (!data) co_return fail("Missing data field");
    if (!data->contains("id") || !data->contains("type")) co_return fail("Missing key");
    const auto setting = read_setting(*data);
    if (!setting) co_return fail(setting.error());
    const auto kind = read_kind(*data, *setting);
    if (!kind) co_return fail(kind.error());

    if (const auto writable = co_await check_settings_file(); !writable) {
        log.error("Unable to open settings file: {}", writable.error());
        co_return fail("filesystem error");
    }
    const auto value = read_value(*data, *setting, *kind);
    if (!value) co_return fail(value.error());
    if (const auto stored = co_await set_setting_value(setting->name, *value); !stored) {
        log.error("Cannot update setting: {}", stored.error());
        co_return fail("unknown error");
    }
    publish_settings_event(setting->name);
    co_return ok;
}

}  // namespace

Task<Json> get_all_settings(const IpcRequest&) {
    Json all = Json::array();
    for (const Setting& setting : settings_store().all_settings()) all.push_back(setting_object(setting));
    co_return Json{{"settings", std::move(all)}};
}

Task<Json> set_setting(const IpcRequest& request) {
    co_return outcome_reply("status", co_await change_setting(request.data), "success", "failure");
}

Task<Json> get_version(const IpcRequest&) {
    co_return Json{{"ua_version", build_settings::version}};
}

void publish_settings_event(std::string_view name) {
    const auto setting = get_setting(name);
    publish_event(settings_event, setting ? setting_object(*setting) : Json::object());
}

}  // namespace user_agent::ipc
