// The operating-system user behind a client.
#pragma once

#include <optional>
#include <string>

namespace zolvcore::ipc {

/// The user's name; nothing when it could not be found.
using OsUser = std::optional<std::string>;

}  // namespace zolvcore::ipc
