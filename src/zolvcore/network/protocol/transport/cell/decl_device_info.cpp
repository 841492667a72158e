// Tells the manager which device this is, and the public key with which it will reach the organisation's services.
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"
#include "zolvcore/system/device_identifier.hpp"
#include "zolvcore/system/os_info/os_info.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::cell::decl_device_info::decl_device_info"};

Result<Bytes> device_info_payload(const Connection& connection, std::string_view host_name, std::string_view os,
                                  RfcVersion version) {
    const auto* transport = connection.data<TransportData>();
    if (!transport) return fail("transport data is not available");
    if (version < rfc::device_identifier) return cell::terminated({host_name, os, transport->public_key});

    const auto identifier = system::device_identifier();
    if (!identifier) return fail("device identifier is not initialized");
    return cell::terminated({host_name, os, transport->public_key, *identifier});
}

}  // namespace

Task<> send_decl_device_info(ConnectionHandle connection, RfcVersion version) {
    const auto tenant_name = co_await transport_tenant_name(connection);
    const auto host_name = system::os_info::host_name();
    const auto os = os_description(co_await system::os_info::read_os_release());
    log.info(
        "We now declare the following information for tenant {} to the remote Zolvane Manager. System hostname = {}, "
        "System name and version = {}",
        tenant_name, host_name, os);

    auto payload = device_info_payload(*co_await read_connection(connection), host_name, os, version);
    if (!payload) {
        log.error("Unable to declare device info because {}", payload.error());
        co_return;
    }
    co_await send_cell(connection, CellCommand::decl_device_info, std::move(*payload));
}

Task<Outcome> cell::decl_device_info_cell_handler(const ReceivedCell&) {
    log.debug("Received Decl device info cell response");
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport
