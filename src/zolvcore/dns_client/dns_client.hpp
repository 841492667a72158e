// DNS questions. Nothing is cached: each lookup has a resolver of its own, on the blocking pool.
#pragma once

#include <string>
#include <vector>

#include "zolvcore/prelude.hpp"

namespace zolvcore::dns_client {

/// The TXT records of exactly that name, each as the UTF-8 text of its strings joined. Asks the machine's IPv4 name
/// servers, and the build's fallback resolvers if that fails; each of the two gets 3 seconds.
Task<Result<std::vector<std::string>>> lookup_txt(std::string name);

}  // namespace zolvcore::dns_client
