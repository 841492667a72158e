// The manager asks whether a published service accepts connections.
#include "base/async/race.hpp"
#include "base/net/tcp.hpp"
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/cell/service_tenant.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::cell::test_conn::test_conn"};

constexpr Duration connect_timeout = 5s;

struct FinalService {
    SocketAddress address;
    std::uint32_t tenant_id;
};

Task<Result<FinalService>> find_final_service(TenantHandle handle) {
    if (!handle) co_return fail("Tenant reference could not be upgraded for connection.");
    const auto tenant = co_await read_tenant_data(handle);
    if (const auto checked = check_service_tenant(*tenant); !checked) co_return fail(checked.error());
    const auto* service = tenant->service();
    if (!service) co_return fail("Tenant data is not ServiceTenantData for tenant_id: {}", tenant->id);
    if (service->ip.empty()) {
        co_return fail("final_service_ip (service_data.ip) is empty for tenant_id: {}", tenant->id);
    }

    const auto text = join_host_port(service->ip, service->port);
    log.debug("TEST_CONN: Attempting to connect to final service at {} for tenant_id: {}", text, tenant->id);
    const auto address = SocketAddress::of(service->ip, service->port);
    if (!address) {
        co_return fail("Invalid address format '{}' for tenant_id: {}: AddrParseError(Socket)", text, tenant->id);
    }
    co_return FinalService{*address, tenant->id};
}

Task<Result<>> test_connection(TenantHandle tenant) {
    const auto service = co_await find_final_service(tenant);
    if (!service) co_return fail(service.error());

    const auto address = service->address.to_string();
    log.debug("TEST_CONN: Attempting to connect to parsed address {} for tenant_id: {}", address, service->tenant_id);
    const auto stream = co_await with_timeout(connect_timeout, TcpStream::connect(service->address));
    if (!stream || !*stream) {
        co_return fail("Failed to connect to {}: {} for tenant_id: {}", address,
                       stream ? stream->error().text : "connection timed out", service->tenant_id);
    }
    log.debug("TEST_CONN: Successfully connected to {} for tenant_id: {}", address, service->tenant_id);
    co_return ok;
}

}  // namespace

Task<Outcome> test_conn_cell_handler(const ReceivedCell& cell) {
    if (!cell.payload.empty()) {
        log.warn("TEST_CONN: Request received with non-empty payload (len: {}). Proceeding as if empty.",
                 cell.payload.size());
    }
    const auto connected = co_await test_connection(cell.tenant);
    if (!connected) log.error("TEST_CONN: {}", connected.error());

    const Bytes answer{connected ? accepted : refused};
    log.debug("TEST_CONN: Sending response (payload: {}) on channel {}", byte_list(answer), cell.channel);
    co_await reply(cell, answer);
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport::cell
