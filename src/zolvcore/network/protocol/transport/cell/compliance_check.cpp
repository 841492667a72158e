// The audit of a user's device, before the user is let in and at any time afterwards. The manager pushes rules, the
// agent answers with the results, and the manager pushes its verdict on the same command. Rules are JSON; a verdict is
// whatever is not.
#include <algorithm>

#include "base/json.hpp"
#include "base/text.hpp"
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/compliance/rules.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

constexpr logging::Target login_log{
    "zolvcore::network::protocol::transport::cell::auth_compliance_check::auth_compliance_check"};
constexpr logging::Target later_log{"zolvcore::network::protocol::transport::cell::compliance_check::compliance_check"};

using ComplianceEvaluator = std::function<Task<std::optional<Json>>(const Json&)>;
using VerdictHandler = Task<Outcome> (*)(const ReceivedCell&, bool passed);

ComplianceEvaluator evaluator_for(TenantHandle tenant) {
    return [tenant](const Json& rules) { return compliance::evaluate_compliance_rules(rules, tenant); };
}

Task<Outcome> handle_audit(const ReceivedCell& cell, logging::Target log, ComplianceEvaluator evaluate,
                           VerdictHandler follow_verdict) {
    if (cell.payload.empty()) {
        log.error("Unable to interpret compliance checks result. Let's reset the connection");
        co_return Outcome::reconnect;
    }
    const auto rules = parse_json(text_of(cell.payload));
    if (!rules) co_return co_await follow_verdict(cell, cell.payload.front() == accepted);
    if (!rules->is_object()) {
        log.error("Bad formatted payload of compliance checking cell from Manager");
        co_return Outcome::reconnect;
    }
    const auto results = co_await evaluate(*rules);
    if (!results) {
        log.error("Bad formatted list of compliance rules received by Manager");
        co_return Outcome::reconnect;
    }
    co_await reply(cell, to_bytes(to_json_text(*results)));
    co_return Outcome::carry_on;
}

Task<> report_reasons(const ReceivedCell& cell) {
    const auto text = text_of(cell.payload).substr(1);
    if (!is_utf8(text)) {
        login_log.error("No error reason specified in the payload of the received auth compliance check cell");
        co_return;
    }
    const auto reasons = split(text, nul);
    login_log.info("Auth compliance check failed for tenant {}. Reasons: {}", cell.tenant_name, quoted_list(reasons));

    if (std::ranges::count(reasons, "security_policy_violation") > 0) {
        co_await publish_transport_event(cell.connection, event::AuthComplianceCheckFailed{});
    }
}

Task<Outcome> follow_login_verdict(const ReceivedCell& cell, bool passed) {
    if (!passed) {
        login_log.info("Auth compliance check failed for tenant {}", cell.tenant_name);
        co_await report_reasons(cell);
        co_return Outcome::give_up;
    }
    login_log.info("Auth compliance check succeeded for tenant {}", cell.tenant_name);
    const auto next = cell.version >= rfc::pre_synchronisation ? TransportState::pre_synchronisation
                                                               : TransportState::user_synchronisation;
    co_await change_transport_state(cell.connection, next);
    co_return Outcome::carry_on;
}

Task<Outcome> follow_later_verdict(const ReceivedCell& cell, bool passed) {
    if (passed) {
        later_log.info("Compliance check acknowledged for tenant {}", cell.tenant_name);
        co_return Outcome::carry_on;
    }
    later_log.info("Compliance check failed for tenant {}", cell.tenant_name);
    co_await publish_transport_event(cell.connection, event::SecurityPolicyViolation{});
    co_return Outcome::give_up;
}

Task<Outcome> handle_auth_compliance_check_cell(const ReceivedCell& cell, ComplianceEvaluator evaluate) {
    login_log.debug("Received an auth compliance check cell");
    return handle_audit(cell, login_log, std::move(evaluate), follow_login_verdict);
}

Task<Outcome> handle_compliance_check_cell(const ReceivedCell& cell, ComplianceEvaluator evaluate) {
    later_log.debug("Received Compliance_Check cell");
    return handle_audit(cell, later_log, std::move(evaluate), follow_later_verdict);
}

}  // namespace

Task<Outcome> auth_compliance_check_handler_v7(const ReceivedCell& cell) {
    return handle_auth_compliance_check_cell(cell, compliance::evaluate_compliance_rules_v7);
}

Task<Outcome> auth_compliance_check_handler(const ReceivedCell& cell) {
    if (cell.tenant) co_return co_await handle_auth_compliance_check_cell(cell, evaluator_for(cell.tenant));
    login_log.error("Unable to retrieve tenant when handling compliance cell");
    co_return Outcome::reconnect;
}

Task<Outcome> compliance_check_handler_v7(const ReceivedCell& cell) {
    return handle_compliance_check_cell(cell, compliance::evaluate_compliance_rules_v7);
}

Task<Outcome> compliance_check_handler(const ReceivedCell& cell) {
    if (cell.tenant) co_return co_await handle_compliance_check_cell(cell, evaluator_for(cell.tenant));
    later_log.error("Unable to retrieve tenant when handling compliance check cell");
    co_return Outcome::reconnect;
}

}  // namespace zolvcore::network::protocol::transport::cell
