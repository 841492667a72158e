// Each network's SOCKS5 port, as the packet thread knows it. Safe on any thread, and locked only for an instant.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zolvcore::routing {

class GatewayPorts {
public:
    void set(const std::string& network, std::optional<std::uint16_t> port) {
        const std::lock_guard lock{mutex_};
        ports_[network] = port;
    }

    std::optional<std::uint16_t> of(const std::string& network) const {
        const std::lock_guard lock{mutex_};
        const auto found = ports_.find(network);
        return found == ports_.end() ? std::nullopt : found->second;
    }

    /// Whether any network has it.
    bool contains(std::uint16_t port) const {
        const std::lock_guard lock{mutex_};
        return std::ranges::any_of(ports_, [&](const auto& entry) { return entry.second == port; });
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::optional<std::uint16_t>> ports_;
};

}  // namespace zolvcore::routing
