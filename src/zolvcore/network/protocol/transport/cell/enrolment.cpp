// The cells by which a device gets its standing with a manager: a first identity, a new one, or a registration.
#include "base/text.hpp"
#include "logging/debug_form.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/network/protocol/transport/bus_events.hpp"
#include "zolvcore/network/protocol/transport/cell/certificate_bundle.hpp"
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

constexpr logging::Target init_token_log{"zolvcore::network::protocol::transport::cell::init_token::init_token"};
constexpr logging::Target new_conf_log{"zolvcore::network::protocol::transport::cell::new_conf::new_conf"};
constexpr logging::Target registration_log{
    "zolvcore::network::protocol::transport::cell::registration_key::registration_key"};

/// The two log texts are followed by the fault's detail.
struct FaultTexts {
    std::string_view enrolment_error;
    std::string_view init_token_log;
    std::string_view new_conf_log;
};

const std::map<BundleFault::Kind, FaultTexts> fault_texts{
    {BundleFault::Kind::encoding,
     {"Invalid manager response encoding", "Unable to parse init token response, bad encoding. ",
      "Unable to parse new conf payload, bad encoding. "}},
    {BundleFault::Kind::no_separator,
     {"Invalid manager response formatting",
      "Unable to parse init token response, bad formatting. Response only contain one line",
      "Unable to parse new conf payload, bad formatting. Payload only contain one line"}},
    {BundleFault::Kind::formatting,
     {"Invalid manager response formatting",
      "Unable to parse init token response, bad formatting for certificate or private key.",
      "Unable to parse new conf payload, bad formatting for certificate or private key."}},
    {BundleFault::Kind::certificate_pem,
     {"Unable to parse certificate", "Unable to parse certificate received through init token cell: ",
      "Unable to parse certificate received through new conf cell: "}},
    {BundleFault::Kind::private_key_pem,
     {"Unable to parse private key", "Unable to parse private key received through init token cell: ",
      "Unable to parse private key received through new conf cell: "}},
    {BundleFault::Kind::x509,
     {"Unable to parse x509 certificate", "Unable to parse x509 certificate on init token reception: ",
      "Unable to parse x509 certificate on new conf cell reception: "}},
    {BundleFault::Kind::no_common_name,
     {"Unable to extract common name from certificate",
      "Unable to extract common name from received certificate in init token",
      "Unable to extract common name from received certificate in new conf"}},
    {BundleFault::Kind::common_name_encoding,
     {"Unable to decode common name from certificate",
      "Unable to convert common name from received certificate in init token: ",
      "Unable to convert common name from received certificate in new conf: "}},
    {BundleFault::Kind::foreign_key,
     {"The private key does not belong to the certificate",
      "Unable to use the identity received through init token cell: its private key does not belong to its "
      "certificate",
      "Refused the identity received through new conf cell, as its private key does not belong to its certificate. "
      "The tenant keeps its own"}},
};

InitTokenResult failed_enrolment(const BundleFault& fault) {
    const FaultTexts& texts = fault_texts.at(fault.kind);
    init_token_log.error("{}{}", texts.init_token_log, fault.detail);
    return {.error = std::string{texts.enrolment_error}};
}

InitTokenResult accepted_enrolment(std::string_view text) {
    init_token_log.info("Init token has been accepted by remote manager");
    const auto identity = decode_identity(text);
    if (!identity) return failed_enrolment(identity.error());

    // The name becomes that of the tenant's file.
    if (!config::is_valid_tenant_name(identity->bundle.name)) return failed_enrolment({BundleFault::Kind::formatting});

    init_token_log.info("Successfully parsed information: certificate + private key");
    return {.bundle = identity->bundle};
}

InitTokenResult refused_enrolment(std::string_view message) {
    init_token_log.error("Server responded with an init token error message");
    while (message.starts_with('\0')) message.remove_prefix(1);
    while (message.ends_with('\0')) message.remove_suffix(1);
    if (message.empty() || !is_utf8(message)) return {};
    return {.error = std::string{message}};
}

InitTokenResult read_init_token_answer(ByteView payload) {
    ByteReader answer{payload};
    const auto status = answer.u8();
    if (!status) {
        init_token_log.error("Received a bad formatted Init token cell response");
        return {.error = "Received an empty init token response"};
    }
    const auto text = text_of(answer.rest());
    return status == accepted ? accepted_enrolment(text) : refused_enrolment(text);
}

bool is_registration_accepted(ByteView payload) {
    ByteReader answer{payload};
    const auto status = answer.u8();
    if (!status) {
        registration_log.error("Received empty registration key response, expected at least status byte.");
    } else if (status == accepted) {
        registration_log.debug("Registration key has been accepted by remote manager");
    } else {
        const auto code = answer.u8();
        registration_log.error("Registration key has been rejected by remote manager. Status: {}, Error Code: {}",
                               *status, logging::debug_form(code));
    }
    return status == accepted;
}

}  // namespace

Task<Outcome> handle_init_token_cell(const ReceivedCell& cell) {
    init_token_log.debug("Received init token response");
    InitTokenResult result = read_init_token_answer(cell.payload);
    const auto purpose = co_await transport_purpose(cell.connection);
    if (const auto* enrolment = std::get_if<InitTokenEnrolment>(&purpose)) {
        result.enrolment_id = enrolment->enrolment_id;
    }

    co_await pub_sub::publish(std::move(result));
    co_return Outcome::give_up;
}

Task<Outcome> handle_new_conf_cell(const ReceivedCell& cell) {
    new_conf_log.debug("Received New_Conf cell");
    co_await send_cell(cell.connection, cell.command, Bytes{accepted});

    const auto identity = decode_identity(text_of(cell.payload));
    if (!identity) {
        new_conf_log.error("{}{}", fault_texts.at(identity.error().kind).new_conf_log, identity.error().detail);
        co_return Outcome::carry_on;
    }
    new_conf_log.info("Successfully parsed information: certificate + private key from new conf cell");
    set_transport_purpose(*co_await write_connection(cell.connection), identity->credentials);
    co_await publish_transport_event(cell.connection, event::NewConf{identity->bundle});
    co_return Outcome::carry_on;
}

Task<Outcome> handle_registration_key_cell(const ReceivedCell& cell) {
    registration_log.debug("Received registration key response.");
    const bool is_accepted = is_registration_accepted(cell.payload);
    co_await publish_transport_event(cell.connection, event::RegistrationKey{is_accepted});
    if (!is_accepted) co_return Outcome::give_up;

    const auto next = cell.version >= rfc::pre_synchronisation ? TransportState::pre_synchronisation
                                                               : TransportState::service_synchronisation;
    co_await change_transport_state(cell.connection, next);
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport::cell
