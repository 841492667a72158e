// What may name a clear service. A name that passes is safe to write into the hosts file.
#pragma once

#include "zolvcore/config/config.hpp"

namespace zolvcore::config {

/// Labels of letters, digits and inner hyphens, joined by single dots.
bool is_host_name(std::string_view text);

/// A clear service of a tenant file. It is kept as written, with a warning when it is no host name.
ServiceAddress validate_clear_service(std::string text);

}  // namespace zolvcore::config
