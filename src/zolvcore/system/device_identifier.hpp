// The identifier under which managers know this machine. It is a keyed digest, so the machine's own identifier, which
// other programs use too, never leaves it. Set once; safe on any thread.
#pragma once

#include <optional>
#include <string>

#include "base/files.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::system {

Result<> derive_device_identifier(const Path& machine_id_file = "/etc/machine-id");

/// Setting the same value again succeeds; the first value always stays.
Result<> set_device_identifier(std::string identifier);

/// 64 lowercase hexadecimal characters, once it has been derived.
std::optional<std::string> device_identifier();

}  // namespace zolvcore::system
