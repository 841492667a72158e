#include "zolvcore/routing/interface/packet_thread.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "logging/debug_form.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/routing/nat/nat.hpp"
#include "zolvcore/service/service_handler.hpp"

namespace zolvcore::routing::interface {
namespace {

constexpr logging::Target log{"zolvcore::routing::interface::interface"};
constexpr logging::Target nat_log{"zolvcore::routing::nat::nat"};

std::string describe(const NetworkEntry& network) {
    return in_quotes(fmt::format(
        "{}(network_port={}, control_port={}, commands={}, events={}, gateway_127={}, gateway_44={})",
        network.identifier, logging::debug_form(network.network_port), logging::debug_form(network.control_port),
        network.control_commands != nullptr, network.control_events != nullptr, network.first_gateway != nullptr,
        network.second_gateway != nullptr));
}

Task<> log_missing_gateway(std::string identifier) {
    const auto networks = co_await read_networks();
    if (networks->contains(identifier)) {
        nat_log.warn("Network {} has no initialized gateway port", identifier);
        co_return;
    }
    std::vector<std::string> available;
    for (const auto& entry : *networks) available.push_back(describe(entry.second));
    nat_log.warn("No network entry found for service network {}. Available networks: [{}]", identifier,
                 fmt::to_string(fmt::join(available, ", ")));
}

struct NewConnection {
    std::string onion_address;
    std::uint16_t port;
};

Task<> log_connection(NewConnection connection) {
    const auto& [onion_address, port] = connection;
    constexpr std::string_view success = "Routing succeeded to establish TCP connection to remote application";
    const auto name = (co_await service_handler_read())->lookup_hidden_service_name(onion_address);
    if (name) {
        nat_log.info("{} {}:{}", success, *name, port);
    } else {
        nat_log.info("{} (unknown domain or IPv4 address). Front port: {}", success, port);
    }
}

/// Waking the strand for each record would cost the relay a sixth of its connections per second. So it rests after
/// one, and then takes all that have gathered.
Task<> log_connections(Receiver<NewConnection> connections) {
    while (auto next = co_await connections.receive()) {
        for (; next; next = connections.try_receive()) co_await log_connection(std::move(*next));
        co_await sleep_for(50ms);
    }
}

class DeviceContext final : public nat::NatContext {
public:
    DeviceContext(const UniqueFd& device, const service::Directory& directory, const GatewayPorts& ports)
        : device_(device), directory_(directory), ports_(ports) {
        auto [sender, receiver] = make_channel<NewConnection>(unbounded);
        new_connections_ = std::move(sender);
        spawn(log_connections(std::move(receiver)));
    }

    void send(const packet::TcpPacket& packet) override {
        const ByteView bytes = packet::serialize_packet(packet, buffer_);
        if (TEMP_FAILURE_RETRY(::write(device_.get(), bytes.data(), bytes.size())) < 0) {
            // Not fmt::print, which throws when the stream is closed.
            std::fprintf(stderr, "Failed to write packet: %s\n", fail_errno().error().text.c_str());
        }
    }

    std::optional<nat::ResolvedService> nat_resolve_service(Endpoint service) override {
        auto destination = directory_.find_service_by_address(service);
        if (!destination) return std::nullopt;
        const auto port = ports_.of(destination->network);
        if (!port) {
            spawn(log_missing_gateway(destination->network));
            return std::nullopt;
        }
        return nat::ResolvedService{std::move(destination), *port};
    }

    bool is_gateway_port(std::uint16_t port) override { return ports_.contains(port); }

    void report_connection(const service::Destination& destination, std::uint16_t port) override {
        new_connections_.try_send({destination.onion_address, port});
    }

    Instant now() override { return Clock::now(); }

private:
    const UniqueFd& device_;
    const service::Directory& directory_;
    const GatewayPorts& ports_;
    Sender<NewConnection> new_connections_;
    packet::PacketBuffer buffer_;
};

void handle_packet(nat::Nat& relay, ByteView bytes) {
    const auto parsed = packet::parse_ip_tcp_packet(bytes);
    if (!parsed) {
        nat_log.trace("Error parsing packet. Ignoring it");
    } else if (!parsed->is_tcp()) {
        nat_log.trace("Received a non TCP packet. Ignoring it");
        packet::log_packet_hex(parsed->ip_payload, parsed->total_length);
    } else {
        relay.nat_process_tcp_packet(parsed->tcp);
    }
}

}  // namespace

void routing_thread(UniqueFd device, std::shared_ptr<const service::Directory> directory,
                    std::shared_ptr<const GatewayPorts> ports) {
    DeviceContext context{device, *directory, *ports};
    nat::Nat relay{context};
    packet::PacketBuffer buffer;
    log.info("Virtual interface created, starting to handle it");
    for (;;) {
        const ssize_t size = TEMP_FAILURE_RETRY(::read(device.get(), buffer.data(), buffer.size()));
        if (size < 0) break;
        handle_packet(relay, ByteView{buffer}.first(size));
    }
    log.error("Failed to read from TUN device: {}", fail_errno().error());
}

}  // namespace zolvcore::routing::interface
