// Brings the settings into force at start-up.
#pragma once

#include "user_agent/prelude.hpp"

namespace user_agent::settings {

/// Fills the store with the built-in settings and the values of settings.json, and rewrites that file. Failures are
/// logged; when the file can be neither opened nor created, the store stays empty.
Task<> init_settings();

}  // namespace user_agent::settings
