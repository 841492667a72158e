// The one log target of the networks handler's source files.
#pragma once

#include "logging/log.hpp"

namespace zolvcore::networks_handler {

inline constexpr logging::Target log{"zolvcore::networks_handler::networks_handler"};

}
