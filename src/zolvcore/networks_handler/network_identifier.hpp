// A network identifier is a DNS name. It becomes a folder name and a service name, so it is checked before any use.
#pragma once

#include <string_view>

#include "zolvcore/prelude.hpp"

namespace zolvcore::networks_handler {

Result<> check_network_identifier(std::string_view identifier);

}  // namespace zolvcore::networks_handler
