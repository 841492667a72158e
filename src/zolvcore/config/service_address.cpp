/*
 * Matches host names against one pattern; a clear service that fails it is logged and still
 * returned as a domain name.
 */
#include "zolvcore/config/service_address.hpp"

#include <re2/re2.h>

namespace zolvcore::config {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::cell::list_info::list_info"};

}  // namespace

bool is_host_name(std::string_view text) {
    // Labels have 1 to 63 characters (1 + 61 + 1): a-b.c1 matches, while a..b and -a.b do not.
    static const RE2 HOST_NAME_REGEX{
        R"(^(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)*[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$)"};
    return RE2::FullMatch(text, HOST_NAME_REGEX);
}

ServiceAddress validate_clear_service(std::string text) {
    if (!is_host_name(text)) log.warn("Invalid clear service format: {}", text);
    return {ServiceAddress::Kind::domain_name, std::move(text)};
}

}  // namespace zolvcore::config
