#include "zolvcore/system/device_identifier.hpp"

#include <mutex>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "build_settings.hpp"

namespace zolvcore::system {
namespace {

std::mutex mutex;
std::optional<std::string> stored_identifier;

}  // namespace

Result<> derive_device_identifier(const Path& machine_id_file) {
    const auto machine_id = read_text_file(machine_id_file);
    if (!machine_id) return fail(machine_id.error());
    const auto digest = hmac_sha256(bytes_of(build_settings::application_key), bytes_of(trim(*machine_id)));
    return set_device_identifier(to_hex(digest));
}

Result<> set_device_identifier(std::string identifier) {
    const std::lock_guard lock{mutex};
    if (stored_identifier && *stored_identifier != identifier) {
        return fail("Device identifier already initialized with a different value");
    }
    stored_identifier = std::move(identifier);
    return ok;
}

std::optional<std::string> device_identifier() {
    const std::lock_guard lock{mutex};
    return stored_identifier;
}

}  // namespace zolvcore::system
