#include "zolvcore/network/protocol/transport/transport.hpp"

#include <openssl/evp.h>

#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "base/openssl.hpp"
#include "zolvcore/network/protocol/socks5/socks5.hpp"
#include "zolvcore/network/protocol/transport/reception.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

using socks5::Socks5Data;

constexpr std::uint16_t manager_port = 5000;
constexpr std::size_t queue_capacity = 100;
constexpr std::size_t ed25519_key_size = 32;

Result<> generate_key_pair(TransportData& transport) {
    auto seed = random_bytes(ed25519_key_size);
    if (!seed) return fail(seed.error());
    const OpenSslPtr<EVP_PKEY, EVP_PKEY_free> pair{
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size())};
    transport.private_key = to_base64(*seed);
    wipe(*seed);

    Bytes public_key(ed25519_key_size);
    std::size_t size = public_key.size();
    if (!pair || EVP_PKEY_get_raw_public_key(pair.get(), public_key.data(), &size) != 1) return fail_openssl();
    transport.public_key = to_base64(public_key);
    return ok;
}

/// A template for the sake of constness.
template <class ProtocolData>
auto* find_transport_data(ProtocolData& data) {
    auto* request = std::any_cast<Socks5Data>(&data);
    return std::any_cast<TransportData>(request ? &request->next_data : &data);
}

}  // namespace

std::uint64_t next_enrolment_id() {
    static std::uint64_t last = 0;
    return ++last;
}

void TransportData::install_handlers(TransportState new_state) {
    state = new_state;
    handlers = find_cell_handlers(state, rfc_version);
}

void init_transport_module() {
    cell_handler_table();
}

Result<Connection> create_transport(std::string manager_address, TransportPurpose purpose, const TenantHandle& tenant) {
    auto [dispatcher, messages] = make_channel<QueuedMessage>(queue_capacity);
    auto [executor, events] = make_channel<QueuedEvent>(queue_capacity);
    TransportData transport{
        .purpose = std::move(purpose),
        .tenant = tenant,
        .dispatcher = std::move(dispatcher),
        .executor = std::move(executor),
    };
    if (const auto generated = generate_key_pair(transport); !generated) return fail(generated.error());

    spawn(cell_dispatch_task(std::move(messages)));
    spawn(callback_executor_task(std::move(events)));
    return Connection{
        .initial_handlers = socks5::initial_state(),
        .initial_protocol_data =
            Socks5Data{
                .host = std::move(manager_address),
                .port = manager_port,
                .next_state = register_state_handlers(TransportState::version),
                .next_data = std::move(transport),
            },
    };
}

TransportData* transport_data(Connection& connection) {
    return find_transport_data(connection.protocol_data);
}

const TransportData* transport_data(const Connection& connection) {
    return find_transport_data(connection.protocol_data);
}

Task<TransportPurpose> transport_purpose(ConnectionHandle connection) {
    const auto access = co_await read_connection(connection);
    const TransportData* transport = transport_data(*access);
    co_return transport ? transport->purpose : TransportPurpose{};
}

void set_transport_purpose(Connection& connection, const TransportPurpose& purpose) {
    for (auto* data : {&connection.protocol_data, &connection.initial_protocol_data}) {
        if (TransportData* transport = find_transport_data(*data)) transport->purpose = purpose;
    }
}

TenantHandle transport_tenant(const Connection& connection) {
    const TransportData* transport = transport_data(connection);
    return transport ? transport->tenant.lock() : nullptr;
}

Task<TenantHandle> transport_tenant(ConnectionHandle connection) {
    co_return transport_tenant(*co_await read_connection(connection));
}

Task<std::optional<std::string>> tenant_name_of_connection(ConnectionHandle connection) {
    const auto tenant = co_await read_connection_tenant(connection);
    if (!tenant) co_return std::nullopt;
    co_return (*tenant)->name;
}

Task<std::string> transport_tenant_name(ConnectionHandle connection) {
    co_return (co_await tenant_name_of_connection(connection)).value_or("Unknown");
}

Task<std::optional<TenantReadAccess>> read_connection_tenant(ConnectionHandle connection, Where where) {
    const auto tenant = co_await transport_tenant(connection);
    if (!tenant) co_return std::nullopt;
    co_return co_await read_tenant_data(tenant, where);
}

Task<std::optional<TenantWriteAccess>> write_connection_tenant(ConnectionHandle connection, Where where) {
    const auto tenant = co_await transport_tenant(connection);
    if (!tenant) co_return std::nullopt;
    co_return co_await write_tenant_data(tenant, where);
}

Task<std::optional<TransportTenantSummary>> connection_transport_tenant(ConnectionHandle connection) {
    const auto access = co_await read_connection(connection);
    const auto handle = transport_tenant(*access);
    const auto* request = std::any_cast<Socks5Data>(&access->initial_protocol_data);
    if (!handle || !request) co_return std::nullopt;

    const auto tenant = co_await read_tenant_data(handle);
    co_return TransportTenantSummary{tenant->name, tenant->tenant_type, tenant->warning, request->host};
}

Task<std::optional<TransportContext>> transport_context(ConnectionHandle connection) {
    const auto access = co_await read_connection(connection);
    const auto* transport = access->data<TransportData>();
    if (!transport) co_return std::nullopt;

    auto tenant_name = co_await transport_tenant_name(connection);
    co_return TransportContext{connection, transport->attempt, transport->rfc_version, transport->tenant.lock(),
                               std::move(tenant_name)};
}

Task<bool> update_transport(const TransportContext& context, std::function<void(TransportData&)> change) {
    const auto access = co_await write_connection(context.connection);
    auto* transport = access->data<TransportData>();
    if (!transport || transport->attempt != context.attempt) co_return false;
    change(*transport);
    co_return true;
}

Task<> apply_outcome(ConnectionHandle connection, Outcome outcome) {
    if (outcome == Outcome::carry_on) co_return;

    const auto access = co_await write_connection(connection);
    if (outcome == Outcome::reconnect) {
        close_then_apply_reconnection_policy(*access);
        co_return;
    }
    // Nothing that came behind a final refusal may undo it.
    if (TransportData* transport = transport_data(*access)) transport->handlers.clear();
    close_with_no_reconnection(*access);
}

}  // namespace zolvcore::network::protocol::transport
