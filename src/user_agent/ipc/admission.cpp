/*
 * Turns the verdict on a new client into its reply: command-line clients pass freely, while a
 * graphical one must first obtain its user's session.
 */
#include "user_agent/ipc/admission.hpp"

#include "base/async/runtime.hpp"
#include "logging/debug_form.hpp"
#include "user_agent/ipc/events.hpp"
#include "user_agent/ipc/gui_tenants.hpp"
#include "zolvcore/ipc/gui_sessions.hpp"
#include "zolvcore/ipc/protocol.hpp"

namespace user_agent::ipc {
namespace {

constexpr logging::Target log{"user_agent::ipc::ipc"};

Result<> admit(const IpcRequest& request) {
    if (!request.data) return fail("Missing data");
    // Decided before a session is asked for, so command-line clients never use up the one that a
    // graphical client needs.
    if (is_command_line_client(request.data)) return ok;

    if (!admit_gui_session(request.user)) {
        log.info("Max connection reached for username {}. Disconnecting client", logging::debug_form(request.user));
        publish_event(window_event, {{"action", "show"}}, request.user);
        return fail("Max connection reached");
    }
    // Spawned, not awaited, so the reply does not wait for the tenants to connect.
    spawn(connect_agent_launch_tenants(request.user));
    return ok;
}

}  // namespace

Task<Json> connection(const IpcRequest& request) {
    co_return outcome_reply("connected", admit(request));
}

Task<Json> disconnection(const IpcRequest&) {
    co_return outcome_reply("ack", ok);
}

}  // namespace user_agent::ipc
