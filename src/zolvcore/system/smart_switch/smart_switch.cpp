#include "zolvcore/system/smart_switch/smart_switch.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <set>
#include <string>
#include <tuple>

#include "base/async/async_fd.hpp"
#include "base/async/runtime.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::system::smart_switch {
namespace {

constexpr logging::Target log{"zolvcore::system::smart_switch::smart_switch"};

constexpr std::chrono::milliseconds debounce_window{5000};

/// The name of an interface with one of its addresses and that address's mask.
using Interfaces = std::set<std::tuple<std::string, std::string, std::string>>;

/// What identifies an address. That of the link layer includes the interface's index.
std::string describe(const sockaddr* address) {
    if (!address) return {};
    switch (address->sa_family) {
        case AF_INET: return std::to_string(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
        case AF_INET6: return to_hex(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr);
        case AF_PACKET: {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
            const std::size_t size = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
            return fmt::format("{}/{}", link->sll_ifindex, to_hex({link->sll_addr, size}));
        }
        default: return {};
    }
}

Result<Interfaces> list_interfaces() {
    ifaddrs* first = nullptr;
    if (::getifaddrs(&first) != 0) return fail_errno();
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner{first, ::freeifaddrs};

    Interfaces interfaces;
    for (const ifaddrs* entry = first; entry; entry = entry->ifa_next) {
        interfaces.emplace(entry->ifa_name, describe(entry->ifa_addr), describe(entry->ifa_netmask));
    }
    return interfaces;
}

Result<AsyncFd> open_notification_socket() {
    UniqueFd socket{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
    const sockaddr_nl groups{.nl_family = AF_NETLINK,
                             .nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR};
    if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0) {
        return fail_errno();
    }
    return AsyncFd::adopt(std::move(socket));
}

/// A notification is only the cue to look at the interfaces again, and so is the loss of some in an overflow.
Task<> wait_for_notifications(AsyncFd& socket) {
    std::array<std::uint8_t, 1> ignored{};
    co_await socket.read_some(ignored);
    while (::recv(socket.get(), ignored.data(), ignored.size(), 0) > 0) {
    }
}

void handle_network_change() {
    static Debouncer debouncer;
    if (debouncer.lets_through(Clock::now())) {
        spawn(pub_sub::publish(NetworkChangeEvent{}));
    } else {
        log.debug("Ignored network change event (debounced < {} ms)", debounce_window.count());
    }
}

}  // namespace

bool Debouncer::lets_through(Instant now) {
    if (last_ && now - *last_ < debounce_window) return false;
    last_ = now;
    return true;
}

Task<> start_network_watcher() {
    auto socket = open_notification_socket();
    if (!socket) {
        log.error("Failed to start the network watcher for network change monitoring: {}", socket.error());
        co_return;
    }
    std::optional<Interfaces> known;
    while (true) {
        auto interfaces = co_await blocking(list_interfaces);
        if (!interfaces) {
            log.error("Unable to list the network interfaces: {}", interfaces.error());
        } else if (known != *interfaces) {
            known = std::move(*interfaces);
            handle_network_change();
        }
        co_await wait_for_notifications(*socket);
    }
}

}  // namespace zolvcore::system::smart_switch
