#include "user_agent/ipc/ipc.hpp"

#include "user_agent/ipc/admission.hpp"
#include "user_agent/ipc/events.hpp"
#include "user_agent/ipc/settings_commands.hpp"
#include "zolvcore/ipc/server.hpp"

namespace user_agent::ipc {
namespace {

CommandTable command_table() {
    // clang-format off
    return {
        {"connection",       connection},
        {"disconnection",    disconnection},
        {"get_version",      get_version},
        {"get_all_settings", get_all_settings},
        {"set_setting",      set_setting},
    };
    // clang-format on
}

}  // namespace

Task<> ipc_server_task() {
    co_await run_ipc_server({command_table(), subscription_table()});
}

}  // namespace user_agent::ipc
