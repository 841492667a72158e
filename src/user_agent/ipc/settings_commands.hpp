// The commands that show and change single settings, and the agent's version. Open to every logged-in user.
#pragma once

#include "user_agent/ipc/request.hpp"

namespace user_agent::ipc {

Task<Json> get_all_settings(const IpcRequest& request);
Task<Json> set_setting(const IpcRequest& request);
Task<Json> get_version(const IpcRequest& request);

/// Tells the clients what the setting is now.
void publish_settings_event(std::string_view name);

}  // namespace user_agent::ipc
