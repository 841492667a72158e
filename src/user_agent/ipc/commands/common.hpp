// What several of the tenant commands share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "user_agent/ipc/request.hpp"
#include "zolvcore/config/config.hpp"
#include "zolvcore/state.hpp"

namespace user_agent::ipc::commands {

/// Whoever adds, edits or removes a tenant holds the turn of its name, from the first look at it to the last change.
Task<Turn> take_tenant_name_turn(const std::string& name);

/// Saves for a command whose reply does not depend on it: a failure is only logged.
Task<> save_or_log(TenantHandle tenant, const logging::Target& log);

/// The modes in which a tenant stays connected without its user. Only an administrator sets or lifts them.
bool is_unattended(zolvcore::config::ConnectionMode mode);
inline constexpr auto mode_needs_administrator = "Changing to this connection mode requires administrator privileges";

/// Nothing unless the member is a whole number without a sign. Fails with `too_large` when it is one, but no port.
Result<std::optional<std::uint16_t>> read_optional_port(const Json& data, std::string_view key,
                                                        std::string_view too_large);

/// A request about several tenants of one type.
struct TenantList {
    std::string tenant_type;
    /// As the request gives them, texts or not.
    std::vector<Json> names;
};

/// A list that no machine could have is refused: working through millions of names would hold up the whole agent.
/// Nothing is logged, whatever the verdict.
Result<TenantList> read_tenant_list(const Json* data);

/// The name that an element of the list gives. One that is no text gives none, with a record in the command's log.
std::optional<std::string> tenant_name(const Json& element, std::string_view command, const logging::Target& log);

/// The reply's item for one tenant of such a request.
Json acknowledgement(const std::string& name, const Result<>& outcome);

}  // namespace user_agent::ipc::commands
