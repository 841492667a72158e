// Random identifiers. Safe on any thread.
#pragma once

#include <string>

#include "base/result.hpp"

namespace base {

/// A version 4 UUID, in lowercase with hyphens.
Result<std::string> random_uuid();

}  // namespace base
