#include "zolvcore/network/protocol/control_commands/reconciliation.hpp"

#include <algorithm>

#include "zolvcore/network/protocol/control_commands/commands_helper.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

using Keys = std::map<KeyName, HeldKey>;
using Owner = std::pair<std::string, std::string>;

Owner owner_of(const KeyName& name) {
    return {name.organisation_id, name.username};
}

/// Each owner's keys by name and text, in one pass over the keys: a new key refused under the name of an old one leaves
/// the old one in force. A key that is perhaps held has no text to count on.
std::map<Owner, std::map<KeyName, std::optional<std::string>>> keys_by_owner(const Keys& keys,
                                                                             const std::set<KeyName>& perhaps = {}) {
    std::map<Owner, std::map<KeyName, std::optional<std::string>>> owners;
    for (const auto& [name, held] : keys) {
        owners[owner_of(name)].emplace(name, perhaps.contains(name) ? std::nullopt : std::optional{held.key});
    }
    return owners;
}

struct Lines {
    std::vector<std::string> lines;

    void push(Result<std::string> text) {
        if (text) lines.push_back(std::move(*text));
    }
};

/// Every wanted key of the kind under a new flag, then the withdrawal of all the others.
bool whole_network(const std::map<KeyName, HeldKey>& wanted, std::string_view add, std::string_view clear,
                   SyncFlags& flags, Lines& out) {
    const auto flag = flags.draw();
    if (!flag) return false;
    for (const auto& [name, key] : wanted) {
        out.push(format_command(add, {name.onion_address, name.organisation_id, name.username, key.key, *flag}));
    }
    out.push(format_command(clear, {*flag}));
    return true;
}

/// Each owner whose keys differ between the two. When any key may be held, the whole network first; the owners follow
/// it, so that what held knows is withdrawn even while the daemon refuses the whole network's clear, which would
/// otherwise take the place of their own withdrawals each time it is queued.
bool private_keys(const DaemonState& wanted, const DaemonState& held, const Unconfirmed& unconfirmed, SyncFlags& flags,
                  Lines& out, bool withdrawals_only) {
    if (unconfirmed.any_private_key &&
        !whole_network(wanted.private_keys, "ADD_ZOLVANE_PRIV_KEY", "CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG", flags, out)) {
        return false;
    }
    const auto held_by_owner = keys_by_owner(held.private_keys, unconfirmed.perhaps_private_keys);
    const auto wanted_by_owner = keys_by_owner(wanted.private_keys);
    std::set<Owner> owners;
    for (const auto& [owner, keys] : held_by_owner) owners.insert(owner);
    for (const auto& [owner, keys] : wanted_by_owner) owners.insert(owner);
    const std::map<KeyName, std::optional<std::string>> none;
    const auto of = [&](const auto& by_owner, const Owner& owner) -> const auto& {
        const auto found = by_owner.find(owner);
        return found == by_owner.end() ? none : found->second;
    };
    for (const auto& owner : owners) {
        if (unconfirmed.owners.contains(owner)) continue;
        const auto& held_keys = of(held_by_owner, owner);
        const auto& wanted_keys = of(wanted_by_owner, owner);
        // A key held and not wanted, or held under another text than the wanted one.
        const auto withdrawn = [&](const auto& held_key) {
            const auto found = wanted_keys.find(held_key.first);
            return found == wanted_keys.end() || (held_key.second && held_key.second != found->second);
        };
        if (unconfirmed.any_private_key) {
            // The whole network's pass loads every wanted key: only a withdrawal is left to the owner's own.
            const auto gone = [&](const auto& held_key) { return !wanted_keys.contains(held_key.first); };
            if (std::ranges::none_of(held_keys, gone)) continue;
        } else if (withdrawals_only ? std::ranges::none_of(held_keys, withdrawn) : held_keys == wanted_keys) {
            continue;
        }
        const auto flag = flags.draw();
        if (!flag) return false;
        for (const auto& [name, key] : wanted_keys) {
            out.push(format_command("ADD_ZOLVANE_PRIV_KEY",
                                    {name.onion_address, name.organisation_id, name.username, *key, *flag}));
        }
        out.push(format_command("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG", {owner.first, owner.second, *flag}));
    }
    return true;
}

bool public_keys(const DaemonState& wanted, const DaemonState& held, const Unconfirmed& unconfirmed, SyncFlags& flags,
                 Lines& out, bool withdrawals_only) {
    // As for private keys, the withdrawals of what held knows come after the whole network's, which loads the rest.
    if (unconfirmed.any_public_key &&
        !whole_network(wanted.public_keys, "ADD_ZOLVANE_PUB_KEY", "CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG", flags, out)) {
        return false;
    }
    for (const auto& [name, key] : held.public_keys) {
        if (wanted.public_keys.contains(name) || unconfirmed.services.contains(name.onion_address)) continue;
        out.push(format_command("DEL_ZOLVANE_PUB_KEY", {name.onion_address, name.organisation_id, name.username}));
    }
    if (unconfirmed.any_public_key || withdrawals_only) return true;
    for (const auto& [name, key] : wanted.public_keys) {
        const auto found = held.public_keys.find(name);
        if (found != held.public_keys.end() && found->second.key == key.key &&
            !unconfirmed.perhaps_public_keys.contains(name)) {
            continue;
        }
        out.push(format_command("ADD_ZOLVANE_PUB_KEY",
                                {name.onion_address, name.organisation_id, name.username, key.key, key.flag}));
    }
    return true;
}

Result<std::string> setting_command(const std::string& slot, const std::string& value) {
    if (slot == audit_slot) return value == "on" ? "ENABLE_ZOLVANE_AUTHENTICATION" : "DISABLE_ZOLVANE_AUTHENTICATION";
    if (slot == gateway_slot) return "ENABLE_ZOLVANE_GATEWAY";
    constexpr std::string_view setconf = "SETCONF ";
    if (slot.starts_with(setconf)) return format_command("SETCONF", {slot.substr(setconf.size()) + '=' + value});
    return fail("no command sets {}", slot);
}

void settings(const DaemonState& wanted, const DaemonState& held, Lines& out) {
    for (const auto& [slot, value] : wanted.options) {
        const auto found = held.options.find(slot);
        if (found != held.options.end() && found->second == value) continue;
        out.push(setting_command(slot, value));
    }
}

}  // namespace

std::vector<std::string> difference_of(const DaemonState& wanted, const DaemonState& held,
                                       const Unconfirmed& unconfirmed, SyncFlags& flags) {
    Lines out;
    // Withdrawals of access first.
    if (!private_keys(wanted, held, unconfirmed, flags, out, false)) return {};
    if (!public_keys(wanted, held, unconfirmed, flags, out, false)) return {};
    settings(wanted, held, out);
    return std::move(out.lines);
}

std::vector<std::string> withdrawals_of(const DaemonState& wanted, const DaemonState& held,
                                        const Unconfirmed& unconfirmed, SyncFlags& flags) {
    Lines out;
    if (!private_keys(wanted, held, unconfirmed, flags, out, true)) return {};
    if (!public_keys(wanted, held, unconfirmed, flags, out, true)) return {};
    return std::move(out.lines);
}

}  // namespace zolvcore::network::protocol::control_commands
