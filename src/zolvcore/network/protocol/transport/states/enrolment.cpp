// The states in which a device that has no certificate introduces itself.
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/states/setups.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport::states {
namespace {

Bytes init_token_payload(const InitTokenEnrolment& enrolment) {
    const auto& bulk = enrolment.bulk_enrollment;
    if (!bulk) return to_bytes(enrolment.init_token);
    return cell::terminated(
        {enrolment.init_token, bulk->user_id, bulk->email, bulk->lastname, bulk->firstname, bulk->request_key});
}

}  // namespace

Task<Outcome> setup_init_token_state(const TransportContext& transport) {
    constexpr logging::Target log{"zolvcore::network::protocol::transport::states::init_token::init_token"};
    constexpr logging::Target cell_log{"zolvcore::network::protocol::transport::cell::init_token::init_token"};

    log.debug("Init token state.");
    const auto purpose = co_await transport_purpose(transport.connection);
    const auto* enrolment = std::get_if<InitTokenEnrolment>(&purpose);
    if (!enrolment) {
        log.error("Unable to consume init token as transport purpose is invalid");
        co_return Outcome::give_up;
    }
    cell_log.info("Sending init token to remote manager");
    co_await send_cell(transport.connection, CellCommand::init_token, init_token_payload(*enrolment));
    co_return Outcome::carry_on;
}

Task<Outcome> setup_registration_key_state(const TransportContext& transport) {
    constexpr logging::Target log{"zolvcore::network::protocol::transport::states::registration_key::registration_key"};
    constexpr logging::Target cell_log{
        "zolvcore::network::protocol::transport::cell::registration_key::registration_key"};

    log.debug("Registration key state.");
    const auto purpose = co_await transport_purpose(transport.connection);
    const auto* service = std::get_if<ServiceRegistration>(&purpose);
    if (!service) {
        log.error("Unable to consume registration key as transport purpose is invalid");
        co_return Outcome::reconnect;
    }
    cell_log.debug("Sending registration key to remote manager");
    co_await send_cell(transport.connection, CellCommand::registration_key,
                       cell::terminated({service->registration_key, service->uuid, service->name}));
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport::states
