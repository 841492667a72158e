// A daemon's rc file: fixed options, the lines that the network publishes in DNS, and the machine's proxy.
//
// The daemon runs as root, so no text from DNS or from the settings can add a line or join two.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zolvcore/networks_handler/network_folder.hpp"

namespace zolvcore::networks_handler {

struct ProxySettings {
    std::string option;  ///< The daemon's name for this kind of proxy.
    std::string ip_address;
    std::uint16_t port = 0;

    std::string rc_line() const { return fmt::format("{} {}:{}", option, ip_address, port); }
};

/// Nothing when the proxy is off or its settings are unusable.
std::optional<ProxySettings> read_proxy_settings();

/// The rc line for a TXT record; nothing for a record that is meant for others. Fails for a malformed one of ours.
Result<std::optional<std::string>> rc_line_of_record(std::string_view record, std::string_view identifier);

std::string rc_file_text(const NetworkFolder& folder, std::vector<std::string> published_lines,
                         const std::optional<ProxySettings>& proxy);

/// True when the file was created or changed, which a running daemon does not notice. Every failure is logged, and
/// leaves the file as it was.
Task<bool> update_rc_file_from_dns(std::string identifier, std::optional<ProxySettings> proxy);

}  // namespace zolvcore::networks_handler
