#include "user_agent/ipc/mfa_commands.hpp"

#include "base/json.hpp"
#include "user_agent/ipc/authorisation.hpp"
#include "zolvcore/config/config.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"

namespace user_agent::ipc {
namespace {

namespace transport = network::protocol::transport;

constexpr std::size_t max_code_size = 30;

Task<Result<>> pass_on_choice(const IpcRequest& request) {
    if (!request.data) co_return fail("Missing data field");
    const Json& data = *request.data;
    if (!data.contains("tenant_name") || !data.contains("configure_mfa")) co_return fail("Missing field(s)");
    const auto name = text_member(data, "tenant_name");
    if (!name) co_return fail("Invalid tenant_name field type");

    const auto tenant = co_await check_local_user(*name, request.user);
    if (!tenant) co_return fail(tenant.error());
    const auto choice = integer_member<std::uint8_t>(data, "configure_mfa");
    if (!choice) co_return fail("Invalid configure_mfa field type");

    auto record = co_await read_tenant_data(*tenant);
    const auto connection = record->connection;
    if (record->removed) co_return fail("No such tenant");
    if (!connection) co_return fail("Connection not initialized for tenant");
    if (!config::get_mfa_data(*record)) co_return fail("No mfa data");
    record.release();

    if (!co_await transport::submit_mfa_configuration(connection, *choice)) {
        co_return fail("Mfa cannot be configured in the current state");
    }
    co_return ok;
}

Task<Result<>> pass_on_code(const IpcRequest& request) {
    if (!request.data) co_return fail("Missing data field");
    const Json& data = *request.data;
    if (!data.contains("tenant_name") || !data.contains("mfa_code")) co_return fail("Invalid parameters");
    const auto name = text_member(data, "tenant_name");
    const auto code = text_member(data, "mfa_code");
    if (!name || !code) co_return fail("Invalid parameters type");
    // On the wire, a NUL ends the code.
    if (code->size() > max_code_size || code->contains('\0')) co_return fail("Mfa code bad formatted");

    const auto tenant = co_await check_local_user(*name, request.user);
    if (!tenant) co_return fail(tenant.error());

    auto record = co_await read_tenant_data(*tenant);
    const auto connection = record->connection;
    if (record->removed) co_return fail("No such tenant");
    if (!connection) co_return fail("Connection not initialized");
    record.release();

    if (!co_await transport::submit_mfa_code(connection, *code)) {
        co_return fail("No mfa code is expected in the current state");
    }
    co_return ok;
}

}  // namespace

Task<Json> configure_mfa(const IpcRequest& request) {
    co_return outcome_reply("success", co_await pass_on_choice(request), 1, 0);
}

Task<Json> authenticate_with_mfa(const IpcRequest& request) {
    co_return outcome_reply("will_process_mfa_code", co_await pass_on_code(request), 1, 0);
}

}  // namespace user_agent::ipc
