#include "zolvcore/tunnel/client.hpp"

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "zolvcore/tunnel/control_channel.hpp"

namespace zolvcore::tunnel {
namespace {

class TunnelClient {
public:
    TunnelClient(const TunnelClientConfig& config, TransportPtr transport)
        : config_(config), transport_(std::move(transport)) {}

    /// Ends only by cancellation: the services stay when nobody is left to change them.
    Task<> serve(Receiver<TunnelConfigChange> changes) {
        for (const auto& [name, service] : config_.services) start(name, service);
        while (const auto change = co_await changes.receive()) {
            if (const auto* added = std::get_if<AddService>(&*change)) start(added->service.name, added->service);
            if (const auto* removed = std::get_if<RemoveService>(&*change)) control_handles_.erase(removed->name);
        }
        co_await sleep_forever();
    }

private:
    void start(const std::string& name, const TunnelServiceConfig& service) {
        control_handles_[name] =
            start_service_control(service, config_.server_address, transport_, config_.heartbeat_timeout);
    }

    const TunnelClientConfig& config_;
    TransportPtr transport_;
    std::map<std::string, TunnelControlHandle> control_handles_;
};

}  // namespace

Task<Result<>> run_tunnel_client(TunnelClientConfig config, Receiver<std::monostate> shutdown,
                                 Receiver<TunnelConfigChange> changes) {
    const auto transport = co_await blocking([&] { return create_transport(config.transport); });
    if (!transport) co_return fail("Failed to create the transport: {}", transport.error());

    TunnelClient client{config, *transport};
    co_await race(shutdown.receive(), client.serve(std::move(changes)));
    co_return ok;
}

}  // namespace zolvcore::tunnel
