// A user tenant comes from a file that the client names, or from a manager in exchange for an activation code.
#include "base/async/race.hpp"
#include "base/json.hpp"
#include "base/net/tcp.hpp"
#include "user_agent/config/loader.hpp"
#include "user_agent/gateway/port.hpp"
#include "user_agent/ipc/authorisation.hpp"
#include "user_agent/ipc/commands/add_tenant.hpp"
#include "user_agent/ipc/commands/enrollment_token.hpp"
#include "user_agent/tenant/connection.hpp"
#include "user_agent/tenant/lifecycle.hpp"
#include "user_agent/tenant/network.hpp"
#include "zolvcore/config/identity.hpp"
#include "zolvcore/network/protocol/transport/bus_events.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace user_agent::ipc::commands {
namespace {

using namespace config;
using namespace network::protocol::transport;

constexpr const logging::Target& log = add_tenant_log;
constexpr logging::Target repository_log{"user_agent::tenant::repository"};

constexpr Duration gateway_readiness_limit = 30s;
constexpr Duration gateway_retry_pause = 250ms;
constexpr Duration result_limit = 60s;

constexpr auto expired_or_revoked = "Init token has expired or has been revoked";

/// A user may take a free name, or replace a user tenant that is nobody else's.
Task<Result<>> check_name_available(std::string name, OsUser user) {
    if (co_await find_service_tenant(name)) co_return fail("Service name already exists");
    co_return co_await test_local_user(name, user);
}

/// Before the first save, so that the tenant is never there for somebody else to claim.
Task<> set_owner(TenantHandle tenant, std::string user) {
    (co_await write_tenant_data(tenant))->document["local_user"] = user;
}

struct Import {
    TenantHandle tenant;
    std::string text;
    std::string name;
    std::string network;
};

Task<Result<Import>> load_import(Path source, OsUser user) {
    const TenantHandle handle = new_tenant_config(source);
    auto text = co_await read_file_as(user, source);
    if (!text) co_return fail("Bad formatted file");
    if (!co_await load_config_text(handle, *text)) co_return fail("Bad formatted file");

    const auto tenant = co_await read_tenant_data(handle);
    if (!tenant->user() || !is_valid_tenant_name(tenant->name)) co_return fail("Bad formatted file");
    if (const auto owns = test_owner(get_local_user(*tenant), user); !owns) co_return fail(owns.error());
    co_return Import{handle, std::move(*text), tenant->name, get_tenant_network(*tenant)};
}

/// A file is no way around the rule of "set_connection_mode".
Task<bool> may_import_mode(TenantHandle tenant, OsUser user) {
    if (!is_unattended(get_connection_mode(*co_await read_tenant_data(tenant)))) co_return true;
    co_return co_await is_administrator(user);
}

Task<Result<>> prepare_connection(TenantHandle tenant, std::string network) {
    if (!co_await networks_handler::add_network(network)) {
        log.error("Could not add network when trying to do.");
        co_return fail("Could not add network {}", network);
    }
    if (!get_manager_onion_address(*co_await read_tenant_data(tenant))) {
        log.error("Unable to retrieve address. Failed to add configuration.");
        co_return fail("Could not deal with network {}. Cannot retrieve address.", network);
    }
    const auto port = co_await gateway::wait_for_gateway_port(network);
    if (!port) {
        log.error("Unable to retrieve network port. Failed to add configuration.");
        co_return fail("Could not deal with network {}. Cannot retrieve gateway port.", network);
    }
    co_await tenant::set_tenant_connection_endpoint(tenant, *port);
    co_return ok;
}

Task<Result<std::string>> install_import(Import file, OsUser user) {
    if (const auto allowed = co_await check_name_available(file.name, user); !allowed) co_return fail(allowed.error());
    if (!co_await may_import_mode(file.tenant, user)) co_return fail(mode_needs_administrator);
    if (const auto ready = co_await prepare_connection(file.tenant, file.network); !ready) {
        co_return fail(ready.error());
    }
    const auto path = tenant_file_path(file.name, "tenant");
    if (!path) co_return fail(path.error());
    (co_await write_tenant_data(file.tenant))->path = *path;
    co_await set_owner(file.tenant, *user);

    // Asked again, because the network may have taken long.
    const Turn turn = co_await take_tenant_name_turn(file.name);
    if (const auto allowed = co_await check_name_available(file.name, user); !allowed) co_return fail(allowed.error());
    auto written = co_await write_imported_tenant(file.tenant, std::move(file.text));
    if (!written) co_return fail(written.error());
    co_await register_new_tenant(file.tenant, std::move(*written));
    co_return file.name;
}

Task<Result<std::string>> import_from_disk(Path source, OsUser user) {
    log.info("User asked for importing a configuration file");
    const auto file = co_await load_import(source, user);
    if (file) co_return co_await while_using_network(file->network, install_import(*file, user));
    co_await tenant::remove_unused_networks();
    co_return fail(file.error());
}

struct Enrolment {
    EnrollmentToken token;
    std::string manager_address;
    std::optional<BulkEnrollment> bulk;
    std::string user;
    bool connect_now = false;
};

Task<> wait_until_accepting(std::uint16_t port) {
    while (!co_await TcpStream::connect("127.0.0.1", port)) co_await sleep_for(gateway_retry_pause);
}

/// The network's gateway port, once it takes connections: an enrolment makes only three attempts.
Task<Result<std::uint16_t>> open_gateway(std::string network) {
    if (!co_await networks_handler::add_network(network)) co_return fail("Could not add network {}", network);
    const auto port = co_await gateway::wait_for_gateway_port(network);
    if (!port) {
        log.error("Could not consume init token. Unable to retrieve gateway port for network.");
        co_return fail("Could not consume init token.");
    }
    if (!co_await with_timeout(gateway_readiness_limit, wait_until_accepting(*port))) {
        log.error("Could not consume init token. Gateway port is not ready.");
        co_return fail("Could not consume init token. Gateway port is not ready");
    }
    co_return *port;
}

Task<Result<CertificateBundle>> redeem_code(const Enrolment& enrolment, std::uint16_t gateway_port) {
    const std::uint64_t id = next_enrolment_id();
    const auto connection =
        tenant::transport_params_for_new_tenant(gateway_port, {enrolment.token.code, id, enrolment.bulk});
    if (!connection) co_return fail("Could not consume init token.");

    // Before connecting: a code works once, so its answer must not be missed.
    auto results = pub_sub::subscribe<InitTokenResult>();
    co_await network::connection::spawn_connection_task(connection);
    const auto is_ours = [id](const InitTokenResult& result) { return result.enrolment_id == id; };
    const auto result = co_await pub_sub::wait_for_event(std::move(results), is_ours, result_limit);
    co_await network::connection::close_with_no_reconnection(connection);

    if (!result) {
        log.error("Could not consume init token. Timeout reached.");
        co_return fail("Could not consume init token. Timeout reached");
    }
    if (!result->bundle) co_return fail(expired_or_revoked);
    co_return *result->bundle;
}

Task<Result<std::string>> consume_init_token_result(const Enrolment& enrolment, CertificateBundle bundle) {
    log.info("Init token successfully consumed. Let's create tenant");
    const TenantHandle tenant = create_tenant_from_information(enrolment.manager_address, enrolment.token.network,
                                                               {bundle.name, bundle.certificate, bundle.private_key},
                                                               /*id=*/0, /*enabled=*/false);
    if (!tenant) {
        repository_log.error("Unable to create new tenant");
        log.error("Failed to add tenant.");
        co_return fail(expired_or_revoked);
    }
    co_await set_owner(tenant, enrolment.user);

    const Turn turn = co_await take_tenant_name_turn(bundle.name);
    if (const auto allowed = co_await check_name_available(bundle.name, enrolment.user); !allowed) {
        co_return fail(allowed.error());
    }
    auto written = co_await write_new_tenant(tenant);
    if (!written) {
        repository_log.error("Failed to prepare save to file while adding / replacing tenant info: {}",
                             written.error());
        log.error("Failed to add tenant.");
        co_return fail("Failed to save configuration");
    }
    co_await register_new_tenant(tenant, std::move(*written), Succession::same_id);

    if (enrolment.connect_now) co_await tenant::connect_tenant(tenant);
    co_return bundle.name;
}

Task<Result<std::string>> enrol(Enrolment enrolment) {
    const auto port = co_await open_gateway(enrolment.token.network);
    if (!port) co_return fail(port.error());
    auto bundle = co_await redeem_code(enrolment, *port);
    if (!bundle) co_return fail(bundle.error());
    co_return co_await consume_init_token_result(enrolment, std::move(*bundle));
}

Task<Result<std::string>> add_by_activation_code(const Json& data, std::string value, OsUser user) {
    log.info("User asked for consuming an activation code");
    const auto bulk = validate_bulk_enrollment(data);
    if (!bulk) co_return fail(bulk.error());
    const auto token = parse_enrollment_token(value);
    if (!token) co_return fail(token.error());
    const auto manager = leading_onion_address(token->code);
    if (!manager) co_return fail("Token is bad formatted");
    // The code would be spent on a tenant that nobody could own.
    if (const auto known = test_owner(std::nullopt, user); !known) co_return fail(known.error());

    const Enrolment enrolment{*token, *manager + ".onion", *bulk, *user, bool_member(data, "connect_now") == true};
    co_return co_await while_using_network(token->network, enrol(enrolment));
}

std::string first_line(std::string_view text) {
    const auto all = lines(text);
    return std::string{all.empty() ? "Unknown" : all.front()};
}

}  // namespace

Task<Result<std::string>> add_user_tenant(const Json& data, OsUser user) {
    const auto method = read_required_text(data, "method");
    if (!method) co_return method;
    const auto value = read_required_text(data, "value");
    if (!value) co_return value;

    if (*method == "import_from_disk") co_return co_await import_from_disk(first_line(*value), user);
    if (*method == "init_token") co_return co_await add_by_activation_code(data, first_line(*value), user);
    co_await tenant::remove_unused_networks();
    co_return fail("Unknown method");
}

}  // namespace user_agent::ipc::commands
