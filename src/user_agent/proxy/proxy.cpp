#include "user_agent/proxy/proxy.hpp"

#include "zolvcore/networks_handler/networks_handler.hpp"
#include "zolvcore/settings/settings.hpp"

namespace user_agent::proxy {
namespace {

constexpr logging::Target log{"user_agent::proxy::proxy"};

}

Task<Result<>> update_proxy_status(bool enabled) {
    if (const auto saved = co_await zolvcore::settings::set_setting_value("Proxy_enabled", enabled); !saved) {
        log.error("Unable to update proxy status in setting: {}", saved.error());
        co_return saved;
    }
    co_await networks_handler::reconfigure_networks();
    co_return ok;
}

}  // namespace user_agent::proxy
