// The operating-system user behind a client.
#pragma once

#include <optional>
#include <string>

#include "base/text.hpp"

namespace zolvcore::ipc {

/// The user's name; nothing when it could not be found.
using OsUser = std::optional<std::string>;

/// As log records show it.
inline std::string describe_user(const OsUser& user) {
    return user ? fmt::format("Some({})", base::in_quotes(*user)) : "None";
}

}  // namespace zolvcore::ipc
