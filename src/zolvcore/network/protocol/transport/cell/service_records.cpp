#include "zolvcore/network/protocol/transport/cell/service_records.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "base/text.hpp"
#include "zolvcore/config/service_address.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

constexpr logging::Target list_log{"zolvcore::network::protocol::transport::cell::list_info::list_info"};
constexpr logging::Target info_log{"zolvcore::network::protocol::transport::cell::service_info::service_info"};
constexpr logging::Target removal_log{"zolvcore::network::protocol::transport::cell::rem_serv::rem_serv"};

using Fields = std::vector<std::string_view>;

constexpr std::string_view record_separator{"\0\0", 2};
constexpr std::size_t onion_address_size = 62;

enum Field : std::size_t { onion_address, service_type, port, start_time, end_time };

std::size_t first_clear_service(RfcVersion version) {
    return (version >= rfc::service_times ? end_time : port) + 1;
}

bool is_onion_address(std::string_view text) {
    return text.size() == onion_address_size && text.ends_with(".onion");
}

bool is_service_type(std::string_view text) {
    static const RE2 pattern{R"([\pL\pM\pN ]+|N/A)"};
    return RE2::FullMatch({text.data(), text.size()}, pattern);
}

/// `log` and `cell_name` are for the clear services that are left out.
ListInfoService build_service(const Fields& fields, std::uint16_t virtual_port, RfcVersion version,
                              const logging::Target& log, std::string_view cell_name) {
    ListInfoService service{
        .onion_address = std::string{fields[onion_address]},
        .service_type = std::string{fields[service_type]},
        .virtual_port = virtual_port,
    };
    if (version >= rfc::service_times) {
        if (fields.size() > start_time) service.start_time = fields[start_time];
        if (fields.size() > end_time) service.end_time = fields[end_time];
    }
    for (std::size_t i = first_clear_service(version); i < fields.size(); ++i) {
        if (config::is_host_name(fields[i])) {
            service.clear_services.push_back({.text = std::string{fields[i]}});
        } else {
            log.error("Invalid clear service when parsing {} cell response. Ignored clear service", cell_name);
        }
    }
    return service;
}

Result<ListInfoService> parse_list_record(std::string_view record, RfcVersion version) {
    Fields fields = split(record, nul);
    std::erase(fields, "");
    if (fields.size() <= first_clear_service(version)) {
        return fail("Invalid format when parsing list_info service. Ignored service.");
    }
    if (!is_onion_address(fields[onion_address])) {
        return fail("Invalid endpoint address format when parsing list_info cell response. Ignored service.");
    }
    if (!is_service_type(fields[service_type])) {
        return fail("Invalid service type when parsing list_info cell response ({}). Not alphanumeric. Ignored service",
                    fields[service_type]);
    }
    const auto virtual_port = parse_port(fields[port]);
    if (!virtual_port) return fail("Invalid port when parsing list_info cell response. Ignored service");

    auto service = build_service(fields, *virtual_port, version, list_log, "list_info");
    if (service.clear_services.empty()) {
        return fail("No valid clear service when parsing list_info cell response. Ignored service");
    }
    return service;
}

}  // namespace

std::vector<ListInfoService> parse_list_info_services(ByteView payload, RfcVersion version) {
    std::vector<ListInfoService> services;
    for (const auto record : split(text_of(payload), record_separator)) {
        if (record.empty() || !is_utf8(record)) continue;
        if (auto service = parse_list_record(record, version)) {
            services.push_back(std::move(*service));
        } else {
            list_log.error("{}", service.error());
        }
    }
    return services;
}

std::optional<ServiceInfoRecord> parse_service_info(ByteView payload, RfcVersion version) {
    const auto text = to_utf8_lossy(text_of(payload));
    const Fields fields = split_fields(text);
    if (fields.size() <= port) {
        info_log.error("Unable to parse service_info cell.");
        return std::nullopt;
    }
    const auto virtual_port = parse_port(fields[port]);
    if (!virtual_port) {
        info_log.error("Port invalid format on service_info reception. {}", virtual_port.error());
        return std::nullopt;
    }
    return build_service(fields, *virtual_port, version, info_log, "service_info");
}

std::vector<std::string> parse_onion_addresses(ByteView payload) {
    const auto text = to_utf8_lossy(text_of(payload));
    const Fields addresses = split_fields(text);
    if (std::ranges::all_of(addresses, is_onion_address)) return {addresses.begin(), addresses.end()};

    removal_log.error("Invalid payload. Ignored cell.");
    return {};
}

}  // namespace zolvcore::network::protocol::transport::cell
