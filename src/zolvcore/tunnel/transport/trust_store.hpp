// The root certificates that a tunnel server's chain must lead to, as DER. Both calls block.
#pragma once

#include <vector>

#include "base/files.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::tunnel {

Result<std::vector<Bytes>> read_trusted_root_file(const Path& file);

/// What SSL_CERT_FILE and SSL_CERT_DIR name; with neither set, what the usual places hold. Each certificate once.
Result<std::vector<Bytes>> read_system_trust_store();

}  // namespace zolvcore::tunnel
