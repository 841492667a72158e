// A manager's bytes: as a stream of cells, and as the payload of one cell given to its real handler.
#include "base/async/runtime.hpp"
#include "fuzzing.hpp"
#include "zolvcore/network/protocol/socks5/socks5.hpp"
#include "zolvcore/network/protocol/transport/cell/service_configuration.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

using namespace zolvcore;
using namespace zolvcore::network::protocol;
using namespace zolvcore::network::protocol::transport;

namespace {

void check_framing(ByteView input) {
    CellReader hostile{2048};
    for (const ByteView piece : pieces_of(input)) std::ignore = hostile.feed(piece);

    const auto read = CellReader{max_message_size}.feed(frame_message(CellCommand::list_info, 3, input)).value();
    if (read.size() != 1 || !std::ranges::equal(read.front().payload, input)) panic("framing changed a message");
}

/// These would connect, run programs or watch the machine at every input.
bool reaches_outside(CellCommand command) {
    using enum CellCommand;
    return command == test_conn || command == compliance_check || command == auth_compliance_check ||
           command == event_subscription;
}

TenantHandle make_tenant(bool is_service) {
    TenantConfig tenant{.tenant_type = config::TenantType::user, .data = config::UserTenantData{}};
    if (is_service) {
        tenant.tenant_type = config::TenantType::service;
        tenant.data = config::ServiceTenantData{.onion_address = "a.onion", .ip = "10.0.0.5", .port = 80};
    }
    return make_locked<TenantConfig>(std::move(tenant));
}

ConnectionHandle make_transport(const TenantHandle& tenant, TransportState state, RfcVersion version) {
    static const UserAuthentication user{RsaPrivateKey::generate(1024).value(), {}};
    // Copied, because a key pair of its own would be most of each run's work.
    static const Connection model = create_transport("a.onion", user, nullptr).value();

    Connection connection = model;
    connection.protocol_data = std::any_cast<socks5::Socks5Data>(model.protocol_data).next_data;
    auto& transport = *connection.data<TransportData>();
    transport.tenant = tenant;
    transport.rfc_version = version;
    transport.organisation_id = "corp";
    transport.install_handlers(state);
    return make_locked<Connection>(std::move(connection));
}

/// The first three bytes choose the state, the version and one of the commands that these allow.
Task<> handle_cell(ByteView choice, ByteView payload) {
    const auto state = static_cast<TransportState>(choice[0] % cell_handler_table().size());
    const auto version = static_cast<RfcVersion>(1 + choice[1] % rfc::latest);
    const CellHandlerMap allowed = find_cell_handlers(state, version);
    if (allowed.empty()) co_return;
    const auto& [command, entry] = *std::next(allowed.begin(), choice[2] % std::ssize(allowed));
    if (reaches_outside(command)) co_return;

    const auto tenant = make_tenant(state == TransportState::service_synchronisation);
    const auto context = co_await transport_context(make_transport(tenant, state, version));
    const auto request = entry.kind == CellKind::request ? std::optional{RequestContext{version}} : std::nullopt;
    co_await entry.handler({*context, {command, 0, request, to_bytes(payload)}});
}

}  // namespace

void fuzz(ByteView input) {
    check_framing(input);
    // A portal's answers, whose handlers would start a tunnel.
    std::ignore = cell::parse_portal_acceptance(input);
    std::ignore = cell::parse_reconfiguration(text_of(input), true);

    ByteReader reader{input};
    if (const auto choice = reader.take(3)) block_on(handle_cell(*choice, reader.rest()));
}
