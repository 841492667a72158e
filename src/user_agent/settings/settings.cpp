#include "user_agent/settings/settings.hpp"

#include <fcntl.h>

#include "base/async/runtime.hpp"
#include "base/unique_fd.hpp"
#include "zolvcore/settings/settings.hpp"

namespace user_agent::settings {
namespace {

using namespace zolvcore::settings;

constexpr logging::Target log{"user_agent::settings::settings"};

Result<> try_to_open(const Path& path, int flags) {
    const UniqueFd file{::open(path.c_str(), flags | O_RDWR | O_NONBLOCK | O_CLOEXEC, 0666)};
    return file ? ok : fail_errno();
}

Result<> ensure_settings_file(const Path& path) {
    const auto existing = try_to_open(path, 0);
    if (existing) return ok;
    log.warn("{}", existing.error());
    return try_to_open(path, O_CREAT);
}

}  // namespace

Task<> init_settings() {
    const auto path = settings_file_path();
    if (!path) {
        log.error("Unable to init settings: {}", path.error());
        co_return;
    }
    SettingsStore& store = settings_store();
    store.set_file_path(*path);
    if (const auto present = co_await blocking([&] { return ensure_settings_file(*path); }); !present) {
        log.error("Unable to open settings file: {}", present.error());
        co_return;
    }

    for (auto& setting : built_in_settings()) store.add_setting(std::move(setting));
    if (!co_await store.load()) log.error("Unable to load settings from file");
    std::ignore = co_await store.save();
}

}  // namespace user_agent::settings
