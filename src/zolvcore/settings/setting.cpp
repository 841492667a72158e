#include "zolvcore/settings/setting.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace zolvcore::settings {

std::vector<Setting> built_in_settings() {
    using enum TextRule;
    // Sent to the daemons as 16-bit fields.
    constexpr IntegerRange unsigned_16{0, 65535};
    return {
        {"Language", 1, "FR", any, {"FR", "EN"}},
        {"DefaultProgram_RDP_Service", 4, ""},
        {"DefaultProgram_VNC_Service", 5, ""},
        {"DefaultProgram_SSH_Service", 6, ""},
        {"DefaultProgram_WEB_Service", 7, ""},
        {"DisplayServiceTypes", 8, false},
        {"SSH_Config_username", 9, ""},
        {"Proxy_enabled", 10, false},
        {"Proxy_ip_address", 11, "", one_word},
        {.name = "Proxy_port", .id = 12, .default_value = -1, .range = unsigned_16},
        {"Proxy_type", 13, "HTTPS", one_word, {"HTTP", "HTTPS", "SOCKS5"}},
        {"TAMode", 14, false},
        {"Authentication_audit", 15, false},
        {"Traceability_logger_target", 16, "console", one_word, {"console", "file", "syslog"}},
        {"Traceability_logger_path", 17, "", one_line},
        {"Traceability_logger_filename_format", 18, "", one_line},
        {.name = "Traceability_logger_max_size", .id = 19, .default_value = 10, .range = unsigned_16},
        {"Traceability_syslog_server_address", 20, "", one_word},
        {.name = "Traceability_syslog_server_port", .id = 21, .default_value = 0, .range = unsigned_16},
        {"Traceability_syslog_server_protocol", 22, "TCP", one_word, {"TCP", "UDP"}},
        {"encrypted_ipc", 23, true},
    };
}

std::optional<SettingType> empty_setting_value(std::int64_t type) {
    switch (type) {
        case 0: return false;
        case 1: return TextList{};
        case 2: return 0;
        case 3: return std::string{};
        case 4: return TextMap{};
        default: return std::nullopt;
    }
}

Json setting_value_to_json(const SettingType& value) {
    return std::visit([](const auto& held) { return Json(held); }, value);
}

std::optional<SettingType> setting_value_from_json(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) return value.get<std::string>();
    if (const auto integer = as_integer(value)) return narrow<std::int32_t>(*integer);
    if (!value.is_structured() || !std::all_of(value.begin(), value.end(), std::mem_fn(&Json::is_string))) {
        return std::nullopt;
    }
    if (value.is_array()) return value.get<TextList>();
    return value.get<TextMap>();
}

}  // namespace zolvcore::settings
