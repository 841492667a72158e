// The record of one tenant: the document of its file, what is derived from it, and its connection to the manager.
// Plain data and plain functions, used through `read_tenant_data` and `write_tenant_data`.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "zolvcore/config/authorized_users.hpp"
#include "zolvcore/state.hpp"

namespace zolvcore::config {

enum class TenantType : std::uint8_t { user, service, undefined };

enum class ConnectionMode : std::uint8_t {
    always_connect_on_system_startup,
    always_connect_on_agent_launch,
    restore_last_state_on_agent_launch,
    manual_control_only,
};

enum class SecurityWarning : std::uint8_t { security_policy_violation, security_policy_violation_on_connect };

/// The step of multi-factor authentication that a user tenant is waiting at.
enum class MfaState : std::uint8_t {
    none,
    authentication_failed,
    configuration_forbidden,
    waiting_for_configuration,  ///< The grace period is running.
    waiting_for_enrolment,
    waiting_for_code,
};

enum class SmartSwitchCheckType : std::uint8_t { tcp_service, domain_name };

enum class PortalServiceType : std::uint8_t { none, http, https, ssh, rdp };

/// The texts of documents and client messages: the enumerators' own names.
std::string_view to_string(TenantType type);
std::string_view to_string(ConnectionMode mode);
std::string_view to_string(SecurityWarning warning);
std::string_view to_string(SmartSwitchCheckType type);
std::string_view to_string(PortalServiceType type);

std::optional<ConnectionMode> parse_connection_mode(std::string_view text);
std::optional<SmartSwitchCheckType> parse_smart_switch_check_type(std::string_view text);
/// `none` for any other text.
PortalServiceType parse_portal_service_type(std::string_view text);

/// One check of whether the machine is on a network where the tenant is not needed.
struct SmartSwitchTenantData {
    SmartSwitchCheckType check_type = SmartSwitchCheckType::tcp_service;
    std::optional<std::string> domain_name;
    std::optional<std::string> ipv4;
    std::optional<std::uint16_t> port;
    std::uint8_t timeout = 0;  ///< In seconds.

    bool operator==(const SmartSwitchTenantData&) const = default;
};

struct UserTenantData {
    std::string authentication_username = "Unknown";
    std::optional<std::string> mfa_uri;
    std::uint64_t mfa_grace_period = 0;
    MfaState mfa_state = MfaState::none;
    std::optional<std::vector<SmartSwitchTenantData>> smart_switch;
};

/// A clear service: a name or an address that is reached through a hidden service.
struct ServiceAddress {
    enum class Kind : std::uint8_t { domain_name, ipv4_address };

    Kind kind = Kind::domain_name;
    std::string text;

    bool operator==(const ServiceAddress&) const = default;
};

struct PortalRdpCredentials {
    std::string rdp_username;
    std::string rdp_password;
};

struct PortalConfiguration {
    PortalServiceType service_type = PortalServiceType::none;
    bool has_portal_credentials = false;
    std::optional<PortalRdpCredentials> rdp_credentials;
    std::optional<std::string> ssh_private_key;
};

struct ServiceTenantData {
    std::string name;
    std::string manager_onion_address;  ///< With ".onion".
    std::string onion_address;          ///< Of the service itself, once the daemon has published it.
    std::string uuid;
    std::string registration_key;
    std::string ip;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> virtual_port;
    std::string ed255519_key;
    std::vector<ServiceAddress> clear_services;
    bool is_enabled = false;
    Shared<AuthorizedUsersMap> authorized_users = make_locked<AuthorizedUsersMap>();
    bool is_portal_service = false;
    std::optional<PortalConfiguration> portal_configuration;
};

/// Empty for a tenant of undefined type.
using TenantData = std::variant<std::monostate, UserTenantData, ServiceTenantData>;

struct TenantConfig {
    std::string name = "Unknown";  ///< The stem of the file's name.
    TenantType tenant_type = TenantType::undefined;
    std::uint32_t id = 0;
    Path path;
    /// The file's JSON object, with the private key in the clear; null until it is loaded.
    Json document;
    TenantData data;
    /// Null while the tenant has no connection to its manager.
    ConnectionHandle connection;
    /// The system events that the manager, and the smart-switch checks, have subscribed the tenant to.
    std::set<std::string> event_subscriptions;
    std::set<std::string> smart_switch_subscriptions;
    std::optional<SecurityWarning> warning;
    /// Set when the tenant leaves the repository. Tasks may still hold it, but must neither launch nor save it.
    bool removed = false;

    /// Null for a tenant of another type.
    UserTenantData* user() { return std::get_if<UserTenantData>(&data); }
    const UserTenantData* user() const { return std::get_if<UserTenantData>(&data); }
    ServiceTenantData* service() { return std::get_if<ServiceTenantData>(&data); }
    const ServiceTenantData* service() const { return std::get_if<ServiceTenantData>(&data); }
};

// Fields of a service tenant. On a tenant of another type these log an error, and yield or change nothing.
std::optional<std::string> get_service_ip_address(const TenantConfig& tenant);
std::optional<std::string> get_service_onion_address(const TenantConfig& tenant);
void set_service_onion_address(TenantConfig& tenant, std::string address);
void set_service_ed25519_key(TenantConfig& tenant, std::string key);
std::optional<std::string> get_service_manager_onion_address(const TenantConfig& tenant);
std::optional<std::uint16_t> get_service_port(const TenantConfig& tenant);
std::optional<std::string> get_service_uuid(const TenantConfig& tenant);
std::optional<bool> is_portal_service(const TenantConfig& tenant);
std::optional<std::string> get_portal_service_type(const TenantConfig& tenant);
std::optional<bool> get_has_portal_credentials(const TenantConfig& tenant);
bool set_has_portal_credentials(TenantConfig& tenant, bool has_credentials);
/// Forgets the secrets, but not that the portal has some.
void reset_portal_credentials(TenantConfig& tenant);

struct MfaData {
    std::optional<std::string> uri;
    std::uint64_t grace_period = 0;
    MfaState state = MfaState::none;
};

// Fields of a user tenant. On a tenant of another type these log a warning and yield nothing.
std::optional<std::string> get_authentication_username(const TenantConfig& tenant);
std::optional<std::vector<SmartSwitchTenantData>> get_smart_switch_data(const TenantConfig& tenant);
std::optional<MfaData> get_mfa_data(const TenantConfig& tenant);

// Texts of the document; nothing when the key is absent or not a text.
std::optional<std::string> get_ip_address(const TenantConfig& tenant);
std::optional<std::string> get_local_user(const TenantConfig& tenant);
std::optional<std::string> get_network_key(const TenantConfig& tenant);
std::optional<std::string> get_manager_onion_no_tld(const TenantConfig& tenant);
std::optional<std::string> get_uuid(const TenantConfig& tenant);

/// The document's network, or the default one.
std::string get_tenant_network(const TenantConfig& tenant);
/// The document's mode; `restore_last_state_on_agent_launch` when it names none that is known.
ConnectionMode get_connection_mode(const TenantConfig& tenant);
TenantType tenant_type_of(const Json& document);
/// A tenant whose type is still undefined is taken at its document's word.
TenantType effective_tenant_type(const TenantConfig& tenant);

/// The modes in which a tenant is connected only while its user's graphical client is open.
bool follows_graphical_client(ConnectionMode mode);

/// A user tenant with smart-switch checks, in a mode that depends on the graphical client being launched.
bool is_agent_launch_tenant(const TenantConfig& tenant);

// These write into the document, if there is one. What is not given keeps its value.
void set_service_address_fields(Json& document, const std::optional<std::string>& ip_address, std::uint16_t port,
                                std::optional<std::uint16_t> virtual_port,
                                const std::optional<std::vector<ServiceAddress>>& clear_services);
/// False, after logging, when there is no document.
bool set_document_ed25519_key(Json& document, const std::string& key);

/// The address of the onion service that the document's key made, as the daemon gave it; empty when none is known. The
/// daemon keeps that service until it is deleted, also after this process has ended.
std::string get_document_onion_address(const Json& document);
void set_document_onion_address(Json& document, const std::string& address);
/// The service tenant's onion service that its daemon may still hold: the one published in this run, or else the one
/// that the file names. Empty when there is neither.
std::string get_last_onion_address(const TenantConfig& tenant);
/// Once its deletion is queued, the address names nothing, so it is never deleted again. False when the tenant named
/// another address or none, and nothing changed.
bool forget_onion_address(TenantConfig& tenant, const std::string& address);

}  // namespace zolvcore::config
