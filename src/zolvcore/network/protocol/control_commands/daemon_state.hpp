// What one network's daemon holds or should hold of keys and settings, and what each control command does to it.
//
// The command queue keeps two of these. *Wanted*: every command that the agent queues is applied to it first, so it is
// what the daemon holds once it has carried out all that it was sent; a login tells it the state again
// (key_resynchronisation.cpp). *Held*: what the daemon may hold, changed only by its answers. The onion services are
// not here: each service tenant's ledger says which the daemon may hold (onion_ledger.hpp), and a login publishes them
// again.
//
// The rule by which an unsent command gives way to a later one lives here too: it may, only when the later one sets
// the same thing to a newer value, or withdraws at least as much. Plain data, for any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "zolvcore/prelude.hpp"

namespace zolvcore::network::protocol::control_commands {

/// A key is known by the onion service that it is for and the user that it belongs to.
struct KeyName {
    std::string onion_address;
    std::string organisation_id;
    std::string username;
    auto operator<=>(const KeyName&) const = default;
};

enum class KeyKind : std::uint8_t { public_key, private_key };

/// Which keys a withdrawal takes: those that match every field it has.
struct KeyScope {
    std::optional<std::string> onion_address;
    std::optional<std::string> organisation_id;
    std::optional<std::string> username;

    bool covers(const KeyName& name) const;
    /// Whether every key that `other` covers, this covers too.
    bool covers(const KeyScope& other) const;
    bool operator==(const KeyScope&) const = default;
};

struct SetKey {
    KeyKind kind;
    KeyName name;
    std::string key;
    std::int64_t flag = 0;
};

struct WithdrawKeys {
    KeyKind kind;
    KeyScope scope;
    /// The keys that carry this flag stay.
    std::optional<std::int64_t> spared;
};

/// A setting that each command of its slot sets afresh: an option of SETCONF, the audit, the gateway.
struct SetOption {
    std::string slot;
    std::string value;
};

struct AddService {
    /// The service's key, which names it; empty when the daemon is to make a new one.
    std::string key;
    std::uint16_t virtual_port = 0;
    std::string host;
    std::uint16_t port = 0;
};

struct DeleteService {
    std::string service_id;
};

/// A question, or a command whose answer somebody waits for: it never gives way.
struct OtherCommand {};

using CommandEffect = std::variant<OtherCommand, SetOption, SetKey, WithdrawKeys, AddService, DeleteService>;

/// What a well-formed command does. A text that names none of the words above is an `OtherCommand`.
CommandEffect effect_of(std::string_view raw_command);

/// The command without its flag, which each synchronisation draws afresh: the copies of one command share it. For
/// ADD_ONION, without its key, which each publication makes afresh.
std::string form_of(std::string_view raw_command);
std::string form_of(std::string_view raw_command, const CommandEffect& effect);

/// The flag that a command carries, if any.
std::optional<std::int64_t> flag_of(const CommandEffect& effect);

struct HeldKey {
    std::string key;
    std::int64_t flag = 0;
    bool operator==(const HeldKey&) const = default;
};

struct DaemonState {
    std::map<KeyName, HeldKey> public_keys;
    std::map<KeyName, HeldKey> private_keys;
    /// The owners (organisation, user) and the services that keys were ever loaded for or withdrawn from, until a
    /// network-wide withdrawal: a login withdraws again what these no longer hold.
    std::set<std::pair<std::string, std::string>> private_key_owners;
    std::set<std::string> public_key_services;
    /// SETCONF options by name, and the slots "audit" and "gateway".
    std::map<std::string, std::string> options;
    std::optional<std::string> traceability;

    /// What carrying out the command does to the keys and settings: an ADD_ONION or a DEL_ONION changes nothing here.
    void apply(const CommandEffect& effect);

    /// How many things it holds: with the onion services that the ledgers may hold, a bound for what a queue may need
    /// to tell the daemon.
    std::size_t size() const;

    /// Whether both hold the same keys and settings, flags and the remembered owners and services aside.
    bool holds_the_same(const DaemonState& other) const;
};

/// The slot names of the audit and the gateway.
inline constexpr std::string_view audit_slot = "audit";
inline constexpr std::string_view gateway_slot = "gateway";
/// Somebody waits for the answer to each configuration of the traceability log.
inline constexpr std::string_view traceability_slot = "traceability";

/// Whether an unsent `earlier` command says nothing that `later` does not say again, or withdraw again. A flagged
/// withdrawal withdraws at least as much, and a key under another flag sets a newer value, only when its flag first
/// appeared after the earlier command was queued; `flag_is_newer` tells that.
bool gives_way(const CommandEffect& earlier, std::string_view earlier_text, const CommandEffect& later,
               std::string_view later_text, bool flag_is_newer);

}  // namespace zolvcore::network::protocol::control_commands
