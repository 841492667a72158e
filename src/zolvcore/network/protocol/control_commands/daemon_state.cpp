#include "zolvcore/network/protocol/control_commands/daemon_state.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

bool field_covers(const std::optional<std::string>& field, const std::string& value) {
    return !field || *field == value;
}

bool field_covers(const std::optional<std::string>& field, const std::optional<std::string>& other) {
    return !field || field == other;
}

std::optional<std::int64_t> flag_in(std::string_view text) {
    return parse_integer<std::int64_t>(text);
}

CommandEffect set_key(KeyKind kind, const std::vector<std::string_view>& parts) {
    if (parts.size() != 6) return OtherCommand{};
    const auto flag = flag_in(parts[5]);
    if (!flag) return OtherCommand{};
    return SetKey{
        kind, {std::string{parts[1]}, std::string{parts[2]}, std::string{parts[3]}}, std::string{parts[4]}, *flag};
}

CommandEffect withdraw(KeyKind kind, KeyScope scope, std::optional<std::string_view> flag_text = std::nullopt) {
    std::optional<std::int64_t> spared;
    if (flag_text) {
        spared = flag_in(*flag_text);
        if (!spared) return OtherCommand{};
    }
    return WithdrawKeys{kind, std::move(scope), spared};
}

std::string text(std::string_view part) {
    return std::string{part};
}

/// "ADD_ONION <key> Flags=Detach Port=<virtual>,<host>:<port>"
CommandEffect add_service(const std::vector<std::string_view>& parts) {
    if (parts.size() != 4 || !parts[3].starts_with("Port=")) return OtherCommand{};
    const auto ports = parts[3].substr(5);
    const auto comma = ports.find(',');
    const auto colon = ports.rfind(':');
    if (comma == std::string_view::npos || colon == std::string_view::npos || colon < comma) return OtherCommand{};
    const auto virtual_port = parse_integer<std::uint16_t>(ports.substr(0, comma));
    const auto port = parse_integer<std::uint16_t>(ports.substr(colon + 1));
    if (!virtual_port || !port) return OtherCommand{};
    std::string key;
    if (parts[1].starts_with("ED25519-V3:")) key = text(parts[1].substr(11));
    return AddService{std::move(key), *virtual_port, text(ports.substr(comma + 1, colon - comma - 1)), *port};
}

/// Takes out of one service's keys those that the withdrawal takes, going to them through the map's order (service,
/// organisation, user): a withdrawal of one name costs a look-up, not a pass over every key.
void erase_covered_of(std::map<KeyName, HeldKey>& keys, const WithdrawKeys& withdrawal, const std::string& service) {
    const auto& scope = withdrawal.scope;
    const bool by_organisation = scope.organisation_id.has_value();
    const bool by_user = by_organisation && scope.username;
    auto at = keys.lower_bound({service, scope.organisation_id.value_or(""), by_user ? *scope.username : ""});
    while (at != keys.end() && at->first.onion_address == service &&
           (!by_organisation || at->first.organisation_id == *scope.organisation_id) &&
           (!by_user || at->first.username == *scope.username)) {
        if (scope.covers(at->first) && at->second.flag != withdrawal.spared) {
            at = keys.erase(at);
        } else {
            ++at;
        }
    }
}

/// A withdrawal that names no service is carried out service by service.
void erase_covered(std::map<KeyName, HeldKey>& keys, const WithdrawKeys& withdrawal) {
    if (withdrawal.scope.onion_address) return erase_covered_of(keys, withdrawal, *withdrawal.scope.onion_address);
    for (auto at = keys.begin(); at != keys.end();) {
        const std::string service = at->first.onion_address;
        erase_covered_of(keys, withdrawal, service);
        // The least text above the service's own.
        at = keys.lower_bound({service + '\0', "", ""});
    }
}

CommandEffect parse(std::string_view raw_command) {
    const auto parts = split(raw_command, " ");
    const auto word = parts.front();
    const auto arity = parts.size() - 1;
    using enum KeyKind;
    if (word == "ADD_ZOLVANE_PUB_KEY") return set_key(public_key, parts);
    if (word == "ADD_ZOLVANE_PRIV_KEY") return set_key(private_key, parts);
    if (word == "DEL_ZOLVANE_PUB_KEY" && arity == 3) {
        return withdraw(public_key, {text(parts[1]), text(parts[2]), text(parts[3])});
    }
    // A service's public keys only: its users' private keys for it are their owners' to withdraw.
    if (word == "DEL_ZOLVANE_PUB_KEY_ONION" && arity == 1)
        return withdraw(public_key, {.onion_address = text(parts[1])});
    if (word == "CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG" && arity == 1) return withdraw(public_key, {}, parts[1]);
    if (word == "CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG" && arity == 2) {
        return withdraw(public_key, {.onion_address = text(parts[1])}, parts[2]);
    }
    if (word == "CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG" && arity == 1) return withdraw(private_key, {}, parts[1]);
    if (word == "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG" && arity == 3) {
        return withdraw(private_key, {.organisation_id = text(parts[1]), .username = text(parts[2])}, parts[3]);
    }
    if (raw_command == "ENABLE_ZOLVANE_GATEWAY") return SetOption{text(gateway_slot), "on"};
    if (raw_command == "ENABLE_ZOLVANE_AUTHENTICATION") return SetOption{text(audit_slot), "on"};
    if (raw_command == "DISABLE_ZOLVANE_AUTHENTICATION") return SetOption{text(audit_slot), "off"};
    if (word == "SETCONF" && arity == 1) {
        const auto equals = parts[1].find('=');
        if (equals == std::string_view::npos) return OtherCommand{};
        return SetOption{"SETCONF " + text(parts[1].substr(0, equals)), text(parts[1].substr(equals + 1))};
    }
    if (word == "CONFIGURE_TRACEABILITY_LOGGER" && arity >= 1) {
        return SetOption{text(traceability_slot), text(raw_command.substr(word.size() + 1))};
    }
    if (word == "ADD_ONION") return add_service(parts);
    if (word == "DEL_ONION" && arity == 1) return DeleteService{text(parts[1])};
    return OtherCommand{};
}

}  // namespace

bool KeyScope::covers(const KeyName& name) const {
    return field_covers(onion_address, name.onion_address) && field_covers(organisation_id, name.organisation_id) &&
           field_covers(username, name.username);
}

bool KeyScope::covers(const KeyScope& other) const {
    return field_covers(onion_address, other.onion_address) && field_covers(organisation_id, other.organisation_id) &&
           field_covers(username, other.username);
}

CommandEffect effect_of(std::string_view raw_command) {
    return parse(raw_command);
}

std::optional<std::int64_t> flag_of(const CommandEffect& effect) {
    if (const auto* key = std::get_if<SetKey>(&effect)) return key->flag;
    if (const auto* withdrawal = std::get_if<WithdrawKeys>(&effect)) return withdrawal->spared;
    return std::nullopt;
}

std::string form_of(std::string_view raw_command, const CommandEffect& effect) {
    // Each publication makes its key afresh, as each synchronisation draws its flag: its copies share the ports.
    if (const auto* added = std::get_if<AddService>(&effect)) {
        return fmt::format("ADD_ONION Port={},{}:{}", added->virtual_port, added->host, added->port);
    }
    if (!flag_of(effect)) return std::string{raw_command};
    return std::string{raw_command.substr(0, raw_command.rfind(' '))};
}

std::string form_of(std::string_view raw_command) {
    return form_of(raw_command, effect_of(raw_command));
}

void DaemonState::apply(const CommandEffect& effect) {
    if (const auto* key = std::get_if<SetKey>(&effect)) {
        const bool is_public = key->kind == KeyKind::public_key;
        (is_public ? public_keys : private_keys)[key->name] = {key->key, key->flag};
        if (is_public) {
            public_key_services.insert(key->name.onion_address);
        } else {
            private_key_owners.insert({key->name.organisation_id, key->name.username});
        }
    } else if (const auto* withdrawal = std::get_if<WithdrawKeys>(&effect)) {
        const bool is_public = withdrawal->kind == KeyKind::public_key;
        auto& keys = is_public ? public_keys : private_keys;
        erase_covered(keys, *withdrawal);
        const auto& scope = withdrawal->scope;
        if (!scope.onion_address && !scope.organisation_id && !scope.username) {
            // Nothing but what stays is left to withdraw again.
            if (is_public) {
                public_key_services.clear();
                for (const auto& [name, held] : keys) public_key_services.insert(name.onion_address);
            } else {
                private_key_owners.clear();
                for (const auto& [name, held] : keys) private_key_owners.insert({name.organisation_id, name.username});
            }
        } else if (is_public && scope.onion_address) {
            public_key_services.insert(*scope.onion_address);
        } else if (!is_public && scope.organisation_id && scope.username) {
            private_key_owners.insert({*scope.organisation_id, *scope.username});
        }
    } else if (const auto* option = std::get_if<SetOption>(&effect)) {
        if (option->slot == traceability_slot) {
            traceability = option->value;
        } else {
            options[option->slot] = option->value;
        }
    }
}

std::size_t DaemonState::size() const {
    return public_keys.size() + private_keys.size() + private_key_owners.size() + public_key_services.size() +
           options.size() + (traceability ? 1 : 0);
}

bool DaemonState::holds_the_same(const DaemonState& other) const {
    const auto same_keys = [](const std::map<KeyName, HeldKey>& a, const std::map<KeyName, HeldKey>& b) {
        return std::ranges::equal(
            a, b, [](const auto& x, const auto& y) { return x.first == y.first && x.second.key == y.second.key; });
    };
    return same_keys(public_keys, other.public_keys) && same_keys(private_keys, other.private_keys) &&
           options == other.options;
}

bool gives_way(const CommandEffect& earlier, std::string_view earlier_text, const CommandEffect& later,
               std::string_view later_text, bool flag_is_newer) {
    if (const auto* option = std::get_if<SetOption>(&earlier)) {
        // Somebody waits for the answer to each configuration of the traceability log.
        const auto* next = std::get_if<SetOption>(&later);
        return next && next->slot == option->slot && option->slot != traceability_slot;
    }
    if (const auto* key = std::get_if<SetKey>(&earlier)) {
        // Not a key under a flag drawn before the earlier one was queued: the earlier one's pass may clear that flag
        // behind it, which would take the key that the daemon holds until the later one is carried out.
        if (const auto* next = std::get_if<SetKey>(&later)) {
            return next->kind == key->kind && next->name == key->name && (next->flag == key->flag || flag_is_newer);
        }
        // Not a withdrawal that spares a flag: the key that the daemon holds now may carry it.
        const auto* withdrawal = std::get_if<WithdrawKeys>(&later);
        return withdrawal && withdrawal->kind == key->kind && !withdrawal->spared &&
               withdrawal->scope.covers(key->name);
    }
    if (const auto* withdrawal = std::get_if<WithdrawKeys>(&earlier)) {
        const auto* next = std::get_if<WithdrawKeys>(&later);
        if (!next || next->kind != withdrawal->kind || !next->scope.covers(withdrawal->scope)) return false;
        // Keys that carry a flag which the daemon had before the earlier withdrawal would stay.
        return !next->spared || next->spared == withdrawal->spared || flag_is_newer;
    }
    if (const auto* service = std::get_if<AddService>(&earlier)) {
        // A service made with a key is the key's: the later description of it is the newer.
        const auto* next = std::get_if<AddService>(&later);
        return next && (service->key.empty() ? earlier_text == later_text : next->key == service->key);
    }
    if (std::holds_alternative<DeleteService>(earlier)) return earlier_text == later_text;
    return false;
}

}  // namespace zolvcore::network::protocol::control_commands
