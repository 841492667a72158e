#include "user_agent/event_handler/security/security.hpp"

#include "user_agent/tenant/smart_switch.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/system/subscriptions/subscriptions.hpp"

namespace user_agent::event_handler::security {
namespace {

using namespace system::subscriptions;

constexpr logging::Target log{"user_agent::event_handler::security::security"};

/// Routes and name servers follow a new address only after a moment.
constexpr Duration settling_time = 2s;

}  // namespace

Task<> security_event_task(system::smart_switch::NetworkChangeEvent /*event*/) {
    log.info("Detected network configuration change");
    co_await sleep_for(settling_time);

    for (const std::string& name : smart_switch_events().subscribers(network_change)) {
        const TenantHandle handle = co_await config::find_tenant(name);
        if (handle) co_await tenant::run_smart_switch_checks_if_attended(handle);
    }
}

}  // namespace user_agent::event_handler::security
