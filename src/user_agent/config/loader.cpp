#include "user_agent/config/loader.hpp"

#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "user_agent/config/enricher.hpp"
#include "user_agent/config/parser.hpp"
#include "user_agent/config/saving.hpp"
#include "user_agent/config/validator.hpp"

namespace user_agent::config {
namespace {

constexpr logging::Target log{"user_agent::config::loader"};
constexpr logging::Target engine_log{"user_agent::config::engine"};
constexpr logging::Target folder_log{"zolvcore::config::config"};

Result<std::vector<Path>> list_tenant_files(const Path& folder) {
    if (!is_folder(folder)) return fail("Directory does not exist");
    auto entries = list_folder(folder);
    if (!entries) return entries;
    std::erase_if(*entries, [](const Path& path) {
        std::error_code ignored;
        return path.extension() != ".conf" || !is_utf8(path.filename().native()) ||
               !std::filesystem::is_regular_file(path, ignored);
    });
    return entries;
}

}  // namespace

TenantHandle new_tenant_config(Path path) {
    return make_locked<TenantConfig>(TenantConfig{.path = std::move(path)});
}

Task<Result<>> load_config_file(TenantHandle tenant) {
    const Path path = (co_await read_tenant_data(tenant))->path;
    auto text = co_await blocking([&] { return read_file(path); });
    if (!text) co_return fail(text.error());
    co_return co_await load_config_text(tenant, std::move(*text));
}

Task<Result<>> load_config_text(TenantHandle tenant, std::string text) {
    if (auto valid = check_utf8(text); !valid) co_return valid;
    auto document = co_await blocking([&] { return parse_config(text, secret_store()); });
    if (!document) co_return fail(document.error());

    const auto valid = validate_config(*document);
    (co_await write_tenant_data(tenant))->document = std::move(*document);
    if (!valid) co_return valid;

    if (const auto enriched = co_await enrich_tenant(tenant); !enriched) {
        engine_log.error("Failed to enrich tenant during config loading: {}", enriched.error());
    }
    co_return ok;
}

Task<std::vector<TenantHandle>> load_config_files(Path folder) {
    std::vector<TenantHandle> tenants;
    const auto files = co_await blocking([&] { return list_tenant_files(folder); });
    if (!files) {
        folder_log.error("{}", files.error());
        co_return tenants;
    }
    for (const Path& file : *files) {
        TenantHandle tenant = new_tenant_config(file);
        if (const auto loaded = co_await load_config_file(tenant); !loaded) {
            folder_log.error("Failed to load file {}: {}", file, loaded.error());
            continue;
        }
        folder_log.info("Succeeded to load file {}", file);
        tenants.push_back(std::move(tenant));
    }
    co_return tenants;
}

Task<> rewrite_tenant_config_files(std::vector<TenantHandle> tenants) {
    for (const TenantHandle& tenant : tenants) {
        const auto payload = co_await prepare_config_save(tenant);
        if (!payload) {
            log.error("Failed to prepare configuration file rewrite: {}", payload.error());
        } else if (const auto written = co_await write_config_file(*payload); !written) {
            log.error("Failed to rewrite configuration file: {}", written.error());
        }
    }
}

}  // namespace user_agent::config
