#include "user_agent/ipc/daemons.hpp"

#include <map>

#include "zolvcore/networks_handler/networks_handler.hpp"

namespace user_agent::ipc {
namespace {

constexpr std::size_t max_owed_answers = 64;

/// By network. Only the agent strand touches it.
std::map<std::string, std::size_t>& owed_answers() {
    static auto* const owed = new std::map<std::string, std::size_t>;
    return *owed;
}

}  // namespace

bool is_far_behind(const std::string& network) {
    const auto owed = owed_answers().find(network);
    return owed != owed_answers().end() && owed->second >= max_owed_answers;
}

Task<> count_as_owed(std::string network, Task<> arrival) {
    ++owed_answers()[network];
    co_await std::move(arrival);
    if (--owed_answers()[network] == 0) owed_answers().erase(network);
}

Task<bool> probe_connector_status(std::string network) {
    if (co_await networks_handler::get_network_info(network)) co_return true;

    const auto networks = co_await read_networks();
    const auto* entry = networks_handler::find_network(*networks, network);
    if (!entry || !entry->control_commands) co_return false;
    const auto control = co_await acquire_read_owned(entry->control_commands);
    co_return control->state == network::connection::ConnectionState::established;
}

}  // namespace user_agent::ipc
