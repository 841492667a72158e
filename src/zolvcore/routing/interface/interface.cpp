#include "zolvcore/routing/interface/interface.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cstring>

#include "base/async/runtime.hpp"
#include "zolvcore/routing/addresses.hpp"

namespace zolvcore::routing::interface {
namespace {

constexpr logging::Target log{"zolvcore::routing::interface::interface"};

constexpr std::string_view interface_name = "ZolvanePool";
constexpr Ipv4 netmask = Ipv4::of(255, 0, 0, 0);
/// In packets. The kernel's 500 overflow when a thousand connections speak at once, and each loss is a pause of TCP's.
constexpr int queue_length = 10'000;
constexpr Duration retry_pause = 5s;

ifreq new_request() {
    static_assert(interface_name.size() < IFNAMSIZ);
    ifreq request{};
    interface_name.copy(request.ifr_name, interface_name.size());
    return request;
}

bool set_address(const UniqueFd& control, unsigned long which, Ipv4 address) {
    const sockaddr_in value{.sin_family = AF_INET, .sin_addr = {htonl(address.value)}};
    ifreq request = new_request();
    std::memcpy(&request.ifr_addr, &value, sizeof value);
    return ::ioctl(control.get(), which, &request) == 0;
}

bool set_running(const UniqueFd& control) {
    ifreq request = new_request();
    if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    return ::ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
}

bool set_queue_length(const UniqueFd& control) {
    ifreq request = new_request();
    request.ifr_qlen = queue_length;
    return ::ioctl(control.get(), SIOCSIFTXQLEN, &request) == 0;
}

Result<UniqueFd> create_tun_device() {
    UniqueFd device{::open("/dev/net/tun", O_RDWR | O_CLOEXEC)};
    ifreq request = new_request();
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (!device || ::ioctl(device.get(), TUNSETIFF, &request) != 0) return fail_errno();

    // Without options TCP falls back to segments of 536 bytes. Getting them uncut makes the relay five times as fast,
    // and the relay computes every checksum anyway.
    if (::ioctl(device.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) != 0) {
        log.debug("Going on without segmentation offload: {}", fail_errno().error());
    }

    const UniqueFd control{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    const bool configured = control && set_address(control, SIOCSIFADDR, tun_address) &&
                            set_address(control, SIOCSIFNETMASK, netmask) && set_running(control);
    if (!configured) return fail_errno();
    if (!set_queue_length(control)) log.debug("Going on with the default queue length: {}", fail_errno().error());
    return device;
}

}  // namespace

Task<UniqueFd> bring_up_interface() {
    log.info("Starting routing thread with explicit services/networks handles");
    for (;;) {
        auto device = co_await blocking(&create_tun_device);
        if (device) co_return std::move(*device);
        log.error("Failed to create TUN interface: {}", device.error());
        log.info("Retrying to create virtual network interface...");
        co_await sleep_for(retry_pause);
    }
}

}  // namespace zolvcore::routing::interface
