// Whether the root file system lies on an encrypted device.
#pragma once

#include "base/files.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::system::encryption_verification {

/// Asks `findmnt` and `lsblk`; failing that, any mapping in the crypttab counts. What cannot be found out is false.
Task<bool> is_root_encrypted(Path crypttab = "/etc/crypttab");

}  // namespace zolvcore::system::encryption_verification
