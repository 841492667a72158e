// Brings the settings into force at start-up.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/settings/settings.hpp"

namespace user_agent::settings {

using namespace zolvcore::settings;

/// Fills the store with the built-in settings and the values of settings.json, and rewrites that file. Failures are
/// logged; when the file can be neither opened nor created, the store stays empty.
Task<> init_settings();

/// Whether settings.json can be opened for writing. Creates it, empty, when it is missing.
Task<Result<>> check_settings_file();

}  // namespace user_agent::settings
