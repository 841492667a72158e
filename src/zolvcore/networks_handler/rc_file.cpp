#include "zolvcore/networks_handler/rc_file.hpp"

#include <algorithm>

#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "base/net/address.hpp"
#include "base/text.hpp"
#include "build_settings.hpp"
#include "zolvcore/dns_client/dns_client.hpp"
#include "zolvcore/networks_handler/log.hpp"
#include "zolvcore/settings/settings.hpp"

namespace zolvcore::networks_handler {
namespace {

using Words = std::vector<std::string_view>;

constexpr std::string_view quoting = "\"\\";

/// A setting's value; one of the wrong kind is complained about.
template <class Kind>
std::optional<Kind> proxy_setting(std::string_view name, std::string_view complaint) {
    const auto value = settings::get_setting_value<Kind>(name);
    if (!value && settings::get_setting(name)) log.error("{}", complaint);
    return value;
}

std::optional<std::string> proxy_option() {
    const auto type = settings::get_setting_value<std::string>("Proxy_type");
    if (type == "HTTPS" || type == "HTTP") return "HTTPSProxy";
    if (type == "SOCKS5") return "Socks5Proxy";
    return std::nullopt;
}

/// A line end would start another option, and a backslash can join the next line to this one.
bool is_unsafe(std::string_view character) {
    return character == "\\" || (character != "\t" && has_control_character(character));
}

std::string_view unquoted(std::string_view text) {
    text.remove_prefix(std::min(text.find_first_not_of(quoting), text.size()));
    return text.substr(0, text.find_last_not_of(quoting) + 1);
}

bool has_port_after(std::string_view word, std::string_view separator) {
    const auto pieces = split(word, separator);
    return pieces.size() > 1 && parse_integer<std::uint16_t>(pieces[1]);
}

Result<> check_dir_server(const Words& word, std::string_view id) {
    if (word.size() != 5) {
        return fail("Malformed DirServer line in TXT entry of {}. 5 tokens are expected. Found {}.", id, word.size());
    }
    if (!word[1].starts_with("orport=") || !word[2].starts_with("v3ident=")) {
        return fail("Malformed DirServer (orport, v3ident values) line in TXT entry of {}.", id);
    }
    if (!has_port_after(word[1], "=")) return fail("Unable to parse orport in DirServer line in TXT entry of {}", id);
    if (!is_ip_address(split(word[3], ":").front())) {
        return fail("Unable to parse ip address in DirServer line in TXT entry of {}. Invalid ip address format.", id);
    }
    if (!has_port_after(word[3], ":")) {
        return fail("Unable to parse port in DirServer line in TXT entry of {}. Invalid port format", id);
    }
    return ok;
}

Result<> check_certificate(const Words& word, std::string_view id) {
    if (word.size() != 2) {
        return fail("Malformed ZolvaneCNCertificate line in TXT entry of {}. 2 tokens are expected. Found {}.", id,
                    word.size());
    }
    if (word[1] != id) {
        return fail("Invalid ZolvaneCNCertificate line in TXT entry of {0}. Expected {0} but was {1}", id, word[1]);
    }
    return ok;
}

/// Empty, after a record in the log, when the network publishes nothing that can be used.
Task<std::vector<std::string>> fetch_published_lines(std::string id) {
    log.info("Resolving DNS TXT for {} in order to update zolvane.rc file.", id);
    const auto records = co_await dns_client::lookup_txt(id);
    if (!records) {
        log.warn("DNS lookup for {} failed: {}", id, records.error());
        log.info("No impact for network configuration file of {}", id);
        co_return std::vector<std::string>{};
    }

    std::vector<std::string> published;
    for (const auto& record : *records) {
        log.debug("{}", record);
        const auto line = rc_line_of_record(record, id);
        if (!line) {
            log.error("{}", line.error());
            log.error("Invalid TXT configuration for {}. We will not change the network configuration file.", id);
            co_return std::vector<std::string>{};
        }
        if (*line) published.push_back(**line);
    }
    if (published.empty()) log.info("No remote configuration found for network {}", id);
    co_return published;
}

bool create_rc_file(const Path& path, std::string_view text, std::string_view id) {
    log.info("Creating new network configuration file for {}...", id);
    bool file_made = false;
    const auto created = replace_file(path, text, FileAccess::unchanged(), file_made);
    if (created) return true;
    if (file_made) {
        log.error("Unable to write file content of network configuration file for {}: {}", id, created.error());
    } else {
        log.error("Unable to create file configuration for network {}: {}", id, created.error());
    }
    return false;
}

/// Whether the file has changed. Blocks.
bool store_rc_file(const Path& path, std::string_view text, std::string_view id) {
    const auto current = read_file(path);
    if (!current) {
        if (is_not_found(current.error())) return create_rc_file(path, text, id);
        log.error("Unable to open file for writing network configuration of {}: {}", id, current.error());
        return false;
    }
    if (const auto readable = check_utf8(*current); !readable) {
        log.error("Unable to read the content of network configuration file {}: {}", id, readable.error());
        return false;
    }
    if (*current == text) {
        log.info("Network configuration for {} not changed. Keeping current configuration.", id);
        return false;
    }
    if (!replace_file(path, text)) {
        log.error("Unable to write configuration file of {}.", id);
        return false;
    }
    log.info("Network configuration for {} changed. Updated local configuration.", id);
    return true;
}

}  // namespace

std::optional<ProxySettings> read_proxy_settings() {
    const auto enabled = proxy_setting<bool>(
        "Proxy_enabled",
        "Proxy_enabled value should be a boolean but it is not. Could not retrieve proxy settings information");
    const auto option = proxy_option();
    if (enabled != true || !option) return std::nullopt;

    const auto address = proxy_setting<std::string>(
        "Proxy_ip_address", "Proxy is enabled but ip address does not have the right type. Ignored");
    if (!address) return std::nullopt;
    const auto number =
        proxy_setting<std::int32_t>("Proxy_port", "Proxy is enabled but port does not have the right type. Ignored");
    if (!number) return std::nullopt;

    if (has_white_space(*address) || has_control_character(*address) ||
        address->find_first_of("\"'\\") != address->npos) {
        log.error("Proxy is enabled but ip address {} cannot be written to an rc file. Ignored", in_quotes(*address));
        return std::nullopt;
    }
    const auto port = narrow<std::uint16_t>(*number);
    if (!port) {
        log.error("Proxy is enabled but port {} is out of range. Ignored", *number);
        return std::nullopt;
    }
    return ProxySettings{*option, *address, *port};
}

Result<std::optional<std::string>> rc_line_of_record(std::string_view record, std::string_view identifier) {
    const auto content = unquoted(trim(record));
    const Words word = words(content);
    if (word.size() < 2 || (word[0] != "DirServer" && word[0] != "ZolvaneCNCertificate")) return std::nullopt;

    const auto valid =
        word[0] == "DirServer" ? check_dir_server(word, identifier) : check_certificate(word, identifier);
    if (!valid) return fail(valid.error());
    if (std::ranges::any_of(characters(content), is_unsafe)) {
        return fail("Backslash or control character in {} line in TXT entry of {}.", word[0], identifier);
    }

    // What is unsafe can now only be at the ends.
    std::string line;
    for (const auto character : characters(record)) {
        if (!is_unsafe(character)) line += character;
    }
    return line;
}

std::string rc_file_text(const NetworkFolder& folder, std::vector<std::string> published_lines,
                         const std::optional<ProxySettings>& proxy) {
    auto text = fmt::format(
        "ContactInfo {}\n"
        "EnforceDistinctSubnets 0\n"
        "AssumeReachable 1\n"
        "ZolvaneClientRandomPorts 1\n"
        "NoExec 1\n"
        "CookieAuthentication 1\n"
        "CookieAuthFile {}\n"
        "DataDirectory {}\n",
        build_settings::contact_address, folder.cookie_file(), folder.data());
    // DNS gives the records in any order, and a changed file costs a restart.
    std::ranges::sort(published_lines);
    for (const auto& line : published_lines) text += line + '\n';
    if (proxy) text += proxy->rc_line();
    return text;
}

Task<bool> update_rc_file_from_dns(std::string identifier, std::optional<ProxySettings> proxy) {
    const auto folder = validated_network_folder(identifier);
    if (!folder) {
        log.error("Unable to get validated network folder for creating / updating zolvane rc file: {}", folder.error());
        co_return false;
    }
    auto published_lines = co_await fetch_published_lines(identifier);
    if (published_lines.empty()) co_return false;

    const auto text = rc_file_text(*folder, std::move(published_lines), proxy);
    co_return co_await blocking([&] { return store_rc_file(folder->rc_file(), text, identifier); });
}

}  // namespace zolvcore::networks_handler
