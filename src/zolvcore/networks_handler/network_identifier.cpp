#include "zolvcore/networks_handler/network_identifier.hpp"

#include <re2/re2.h>

namespace zolvcore::networks_handler {

Result<> check_network_identifier(std::string_view identifier) {
    constexpr std::size_t max_size = 253;
    static const RE2 NETWORK_IDENTIFIER_REGEX{
        R"(^(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,63}$)"};
    if (identifier.size() <= max_size && RE2::FullMatch(identifier, NETWORK_IDENTIFIER_REGEX)) return ok;
    return fail(Error{"Invalid network identifier", std::make_error_code(std::errc::invalid_argument)});
}

}  // namespace zolvcore::networks_handler
