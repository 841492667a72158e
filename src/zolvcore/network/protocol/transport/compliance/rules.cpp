#include "zolvcore/network/protocol/transport/compliance/rules.hpp"

#include <functional>

#include <nlohmann/json.hpp>

#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/compliance/smart_switch.hpp"
#include "zolvcore/system/encryption_verification/encryption_verification.hpp"
#include "zolvcore/system/os_info/os_info.hpp"

namespace zolvcore::network::protocol::transport::compliance {
namespace {

constexpr logging::Target log{
    "zolvcore::network::protocol::transport::cell::auth_compliance_check::auth_compliance_check"};

const std::string smart_switch_category = "SmartSwitch";

using ComplianceProbe = std::function<Task<Json>()>;
using CategoryProbes = std::map<std::string, ComplianceProbe>;

Task<Json> probe_fixed_answer(Json answer) {
    co_return answer;
}

/// For what managers ask of every system but that means nothing on Linux.
ComplianceProbe always(Json answer) {
    return std::bind_front(probe_fixed_answer, std::move(answer));
}

Task<Json> probe_os_kind() {
    co_return os_kind(co_await system::os_info::read_os_release());
}

Task<Json> probe_os_version() {
    co_return os_version(co_await system::os_info::read_os_release());
}

Task<Json> probe_disk_encryption() {
    co_return co_await system::encryption_verification::is_root_encrypted();
}

const std::map<std::string, CategoryProbes> compliance_probes{
    {"WindowsAntivirusChecking",
     {
         {"real_time_detection", always(true)},
         {"last_detected_threat", always(nullptr)},
         {"antivirus_database_updated", always(true)},
         {"antivirus_settings", always("all")},
         {"ransomware_protection", always(true)},
     }},
    {"Firewall", {{"firewall_enabled", always(true)}, {"os", probe_os_kind}}},
    {"ScreenLock",
     {{"screen_off_timeout", always(nullptr)}, {"lock_on_screen_off", always(false)}, {"os", probe_os_kind}}},
    {"OperatingSystems", {{"os", probe_os_kind}, {"os_version", probe_os_version}}},
    {smart_switch_category, {}},
    {"DiskEncryption", {{"os", probe_os_kind}, {"disk_encrypted", probe_disk_encryption}}},
};

/// Nothing unless `parameters` is a list.
Task<std::optional<Json>> evaluate_category_parameters(const CategoryProbes& probes, const Json* parameters) {
    const auto names = texts_in(parameters);
    if (!names) co_return std::nullopt;

    Json values = Json::object();
    for (const auto& name : *names) {
        // A probe may start programs, so repeating a name must not repeat it.
        if (values.contains(name)) continue;
        values[name] = nullptr;
        if (probes.contains(name)) values[name] = co_await probes.at(name)();
    }
    co_return std::optional<Json>{std::move(values)};
}

/// False unless `data` is a list.
Task<bool> apply_additional_data(const std::string& category, const Json* data, TenantHandle tenant) {
    if (!data || !data->is_array()) co_return false;
    if (category == smart_switch_category) {
        co_await update_smart_switch_data(*data, tenant);
    } else {
        log.debug("Agent does not know how to handle specified additional data for security rule {}", category);
    }
    co_return true;
}

/// Rules of version 7 come without a tenant.
Task<std::optional<Json>> evaluate(const Json& rules, TenantHandle tenant) {
    Json results = Json::object();
    for (const auto& [category, rule] : rules.get_ref<const Json::object_t&>()) {
        results[category] = nullptr;
        if (!compliance_probes.contains(category)) continue;

        const Json* parameters = tenant ? find_member(rule, "parameters_to_retrieve") : &rule;
        auto values = co_await evaluate_category_parameters(compliance_probes.at(category), parameters);
        if (!values) co_return std::nullopt;
        results[category] = std::move(*values);

        if (!tenant) continue;
        if (!co_await apply_additional_data(category, find_member(rule, "additional_data"), tenant)) {
            co_return std::nullopt;
        }
    }
    co_return std::optional<Json>{std::move(results)};
}

}  // namespace

Task<std::optional<Json>> evaluate_compliance_rules_v7(const Json& rules) {
    return evaluate(rules, nullptr);
}

Task<std::optional<Json>> evaluate_compliance_rules(const Json& rules, TenantHandle tenant) {
    auto results = co_await evaluate(rules, tenant);
    if (results && !rules.contains(smart_switch_category)) co_await withdraw_smart_switch_data(tenant);
    co_return results;
}

}  // namespace zolvcore::network::protocol::transport::compliance
