#include "user_agent/tenant/smart_switch.hpp"

#include "user_agent/config/saving.hpp"
#include "user_agent/tenant/lifecycle.hpp"
#include "zolvcore/ipc/gui_sessions.hpp"
#include "zolvcore/network/protocol/transport/compliance/smart_switch.hpp"

namespace user_agent::tenant {
namespace {

using namespace config;
using namespace network::protocol::transport;

constexpr logging::Target log{"user_agent::tenant::lifecycle"};

template <class T>
Json value_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

Json check_object(const SmartSwitchTenantData& check) {
    return {{"check_type", to_string(check.check_type)},
            {"domain_name", value_or_null(check.domain_name)},
            {"ipv4", value_or_null(check.ipv4)},
            {"port", value_or_null(check.port)},
            {"timeout", check.timeout}};
}

void copy_checks_to_document(TenantConfig& tenant) {
    if (!tenant.document.is_object()) return;
    const UserTenantData* user = tenant.user();
    if (!user || !user->smart_switch) {
        tenant.document.erase("smart_switch");
        return;
    }
    Json& checks = tenant.document["smart_switch"] = Json::array();
    for (const auto& check : *user->smart_switch) checks.push_back(check_object(check));
}

/// False when there was nothing fit to write; a write that fails is only logged.
Task<bool> save_checks(TenantHandle handle) {
    auto tenant = co_await write_tenant_data(handle);
    if (tenant->removed) co_return false;
    const std::string name = tenant->name;
    copy_checks_to_document(*tenant);
    tenant.release();

    const auto payload = co_await prepare_config_save(handle);
    if (!payload) {
        log.error("Failed to prepare smart switch data save for tenant {}: {}", name, payload.error());
        co_return false;
    }
    if (const auto written = co_await write_config_file(*payload)) {
        log.debug("Successfully rewrote configuration file with new smart switch data for tenant {}", name);
    } else {
        log.error("Failed to rewrite configuration file with new smart switch data: {}", written.error());
    }
    co_return true;
}

bool local_user_has_session(const TenantConfig& tenant) {
    return ipc::has_gui_session(get_local_user(tenant));
}

}  // namespace

Task<> smart_switch_data_subscriber(SmartSwitchTenantDataChanged event) {
    const bool is_prepared = co_await save_checks(event.tenant);
    if (!is_prepared || !event.has_smart_switch_data) co_return;

    auto tenant = co_await write_tenant_data(event.tenant);
    // The tenant or its checks may have gone during the save, and nothing would end the subscription then.
    if (tenant->removed || !get_smart_switch_data(*tenant)) co_return;
    compliance::subscribe_smart_switch(*tenant);
    tenant.release();
    co_await compliance::run_smart_switch_checks(event.tenant);
}

Task<> run_smart_switch_checks_if_attended(TenantHandle handle) {
    auto tenant = co_await read_tenant_data(handle);
    if (is_agent_launch_tenant(*tenant) && !local_user_has_session(*tenant)) co_return;
    tenant.release();
    co_await compliance::run_smart_switch_checks(handle);
}

Task<> smart_switch_outcome_task(TenantHandle tenant, bool check_passed) {
    if (check_passed) {
        co_await disconnect_tenant(tenant);
    } else {
        co_await init_transport_connection(tenant);
    }
}

}  // namespace user_agent::tenant
