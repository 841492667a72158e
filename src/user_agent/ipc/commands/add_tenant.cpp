#include "user_agent/ipc/commands/add_tenant.hpp"

#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "user_agent/ipc/commands/commands.hpp"
#include "user_agent/tenant/lifecycle.hpp"
#include "user_agent/tenant/network.hpp"
#include "zolvcore/config/workspace.hpp"

namespace user_agent::ipc::commands {
namespace {

using namespace config;

constexpr const logging::Target& log = add_tenant_log;

Task<Result<std::string>> add_by_type(const IpcRequest& request) {
    if (!request.data) co_return fail("Missing data");
    const auto type = read_required_text(*request.data, "tenant_type");
    if (!type) co_return type;
    if (*type == "user") co_return co_await add_user_tenant(*request.data, request.user);
    if (*type == "service") co_return co_await add_service_tenant(*request.data, request.user);
    co_return fail("Invalid tenant_type");
}

/// Blocks. A file whose very content is being imported needs no copy.
Result<> copy_aside(const Path& path, std::string_view imported) {
    const auto content = read_file(path);
    if (!content) return is_not_found(content.error()) ? ok : fail(content.error());
    if (*content == imported) return ok;

    const auto unique = random_uuid();
    if (!unique) return fail(unique.error());
    const Path copy = path.parent_path() / (*unique + ".unloaded");
    log.warn("File {} belongs to no loaded tenant and is being replaced. Its content is kept in {}", path, copy);
    return replace_file(copy, *content, FileAccess::secret());
}

/// A file of that name which failed to load may still be the only copy of somebody's key.
Task<Result<>> write_new_file(const SavePayload& payload, std::string_view imported = {}) {
    if (!co_await find_tenant(payload.path.stem())) {
        const auto kept = co_await blocking([&] { return copy_aside(payload.path, imported); });
        if (!kept) co_return kept;
    }
    co_return co_await write_config_file(payload);
}

}  // namespace

Task<Json> add_tenant(const IpcRequest& request) {
    const auto name = co_await add_by_type(request);
    if (!name) co_return outcome_reply("added", fail(name.error()));
    co_return Json{{"added", true}, {"tenant_name", *name}};
}

Result<std::string> read_required_text(const Json& data, std::string_view key) {
    if (!find_member(data, key)) return fail("Missing {} field", key);
    return text_member(data, key).value_or("Unknown");
}

Task<Result<std::string>> while_using_network(std::string network, Task<Result<std::string>> addition) {
    tenant::NetworkUse use{std::move(network)};
    const auto name = co_await std::move(addition);
    use.release();
    if (!name) co_await tenant::remove_unused_networks();
    co_return name;
}

Result<Path> tenant_file_path(const std::string& name, std::string_view kind) {
    if (const auto folder = get_config_folder()) return *folder / (name + ".conf");
    log.error("Unable to retrieve config folder for adding {}", kind);
    return fail("Folder error");
}

Task<Result<SavePayload>> write_new_tenant(TenantHandle tenant) {
    auto payload = co_await prepare_config_save(tenant);
    if (!payload) co_return payload;
    if (const auto written = co_await write_new_file(*payload); !written) co_return fail(written.error());
    co_return payload;
}

Task<Result<SavePayload>> write_imported_tenant(TenantHandle tenant, std::string text) {
    auto payload = co_await prepare_config_save(tenant);
    if (!payload) {
        log.error("Failed to save imported tenant configuration: {}", payload.error());
        const Path path = (co_await read_tenant_data(tenant))->path;
        payload = SavePayload{path, text, co_await take_tenant_file_turn(path)};
    }
    if (!co_await write_new_file(*payload, text)) {
        log.error("Unable to copy file");
        co_return fail("Unable to copy file");
    }
    co_return payload;
}

Task<> register_new_tenant(TenantHandle tenant, SavePayload written, Succession succession) {
    // Or another newcomer could be given the old tenant's id while that is being retired.
    static Mutex registering;
    const Turn turn = co_await registering.lock();

    std::optional<std::uint32_t> id;
    const std::string name = (co_await read_tenant_data(tenant))->name;
    if (const TenantHandle old = co_await find_user_tenant(name)) {
        if (succession == Succession::same_id) id = (co_await read_tenant_data(old))->id;
        co_await tenant::retire_tenant(old, TenantFile::keep);
    }
    // Only now can no save of the old tenant overwrite the new one's file.
    written.turn.release();
    co_await register_tenant(tenant, id);
}

}  // namespace user_agent::ipc::commands
