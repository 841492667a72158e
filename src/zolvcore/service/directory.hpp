// Where a connection to an address and port leads: the one view of the service table that is safe on any thread.
//
// The table keeps it current, and the packet thread reads it. Its mutex is held for one look-up or one change, so no
// packet ever waits for the agent's locks or for its strand.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/net/address.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::service {

struct Endpoint {
    Ipv4 address;
    std::uint16_t port = 0;

    auto operator<=>(const Endpoint&) const = default;
};

struct Destination {
    std::string onion_address;
    std::string network;
};

class Directory {
public:
    /// Null when no service is bound there.
    std::shared_ptr<const Destination> find_service_by_address(Endpoint endpoint) const {
        const std::lock_guard lock{mutex_};
        const auto found = destinations_.find(endpoint);
        return found == destinations_.end() ? nullptr : found->second;
    }

    void bind(Endpoint endpoint, std::shared_ptr<const Destination> destination) {
        const std::lock_guard lock{mutex_};
        destinations_.insert_or_assign(endpoint, std::move(destination));
    }

    void unbind(Endpoint endpoint) {
        const std::lock_guard lock{mutex_};
        destinations_.erase(endpoint);
    }

private:
    mutable std::mutex mutex_;
    std::map<Endpoint, std::shared_ptr<const Destination>> destinations_;
};

}  // namespace zolvcore::service
