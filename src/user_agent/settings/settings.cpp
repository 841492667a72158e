#include "user_agent/settings/settings.hpp"

#include <fcntl.h>

#include "base/async/runtime.hpp"
#include "base/unique_fd.hpp"

namespace user_agent::settings {
namespace {

constexpr logging::Target log{"user_agent::settings::settings"};

Task<Result<>> try_to_open(Path path, int flags) {
    co_return co_await blocking([&] {
        const UniqueFd file{::open(path.c_str(), flags | O_RDWR | O_NONBLOCK | O_CLOEXEC, 0666)};
        return file ? ok : fail_errno();
    });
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
    if (const auto existing = co_await try_to_open(*path, 0); !existing) log.warn("{}", existing.error());
    if (const auto present = co_await check_settings_file(); !present) {
        log.error("Unable to open settings file: {}", present.error());
        co_return;
    }

    for (auto& setting : built_in_settings()) store.add_setting(std::move(setting));
    if (!co_await store.load()) log.error("Unable to load settings from file");
    std::ignore = co_await store.save();
}

Task<Result<>> check_settings_file() {
    return try_to_open(settings_store().file_path(), O_CREAT);
}

}  // namespace user_agent::settings
