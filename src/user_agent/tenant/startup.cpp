#include "user_agent/tenant/startup.hpp"

#include "user_agent/config/loader.hpp"
#include "user_agent/settings/settings.hpp"
#include "user_agent/tenant/launch.hpp"
#include "user_agent/tenant/network.hpp"
#include "user_agent/tenant/reconfiguration.hpp"
#include "user_agent/tenant/reconnection.hpp"
#include "user_agent/tenant/smart_switch.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/config/workspace.hpp"
#include "zolvcore/network/protocol/transport/compliance/smart_switch.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace user_agent::tenant {
namespace {

using namespace config;

constexpr logging::Target log{"user_agent::tenant::lifecycle"};

Task<> load_tenants() {
    const auto folder = get_config_folder();
    if (!folder) {
        log.error("Unable to get config folder for config initialisation: {}", folder.error());
        co_return;
    }
    const auto loaded = co_await load_config_files(*folder);
    log.info("Successfully loaded {} config files", loaded.size());

    // Users first, so that the ids follow the order in which tenants are listed.
    for (const TenantType type : {TenantType::user, TenantType::service}) {
        for (const TenantHandle& tenant : loaded) {
            const bool is_of_type = (co_await read_tenant_data(tenant))->tenant_type == type;
            if (is_of_type) co_await register_tenant(tenant);
        }
    }
}

Task<> force_ta_mode_for_service_tenants() {
    if ((co_await read_repository())->service_tenants.empty()) co_return;
    if (const auto opened = co_await settings::check_settings_file(); !opened) {
        log.error("Unable to open settings file to enable TAMode: {}", opened.error());
        co_return;
    }
    if (const auto saved = co_await settings::set_setting_value("TAMode", true)) {
        log.info("TAMode setting force-enabled due to presence of service tenants");
    } else {
        log.error("Failed to force-enable TAMode setting: {}", saved.error());
    }
}

void start_lifecycle_subscribers() {
    using namespace network::protocol::transport;

    compliance::set_smart_switch_outcome_handler(smart_switch_outcome_task);
    pub_sub::spawn_subscriber<SmartSwitchTenantDataChanged>(smart_switch_data_subscriber);
    pub_sub::spawn_subscriber<networks_handler::GatewayPortChangedEvent>(tenant_gateway_port_subscriber);
    pub_sub::spawn_subscriber<network::connection::ConnectionStatusEvent>(connection_reset_subscriber);
    pub_sub::spawn_subscriber<ServiceReconfigurationEvent>(service_reconfiguration_subscriber);
}

}  // namespace

Task<> init_config_and_launch() {
    co_await load_tenants();
    co_await force_ta_mode_for_service_tenants();
    co_await rewrite_tenant_config_files(co_await list_tenants());

    log.info("Ensuring tenant networks before launching enabled tenants.");
    co_await ensure_tenant_network();

    // In this order, a gateway port is either known to the launch or comes as an event.
    start_lifecycle_subscribers();
    co_await launch_tenants_at_start();
}

}  // namespace user_agent::tenant
