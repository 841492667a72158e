#include "zolvcore/network/protocol/control_commands/held_record.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

Json names_of(const std::set<KeyName>& names) {
    auto list = Json::array();
    for (const auto& name : names) list.push_back({name.onion_address, name.organisation_id, name.username});
    return list;
}

Result<std::set<KeyName>> names_in(const Json& record, std::string_view member) {
    const Json* list = find_member(record, member);
    if (!list || !list->is_array()) return fail("no list of {}", member);
    std::set<KeyName> names;
    for (const auto& item : *list) {
        const auto fields = texts_in(&item);
        if (!fields || fields->size() != 3 || item.size() != 3) return fail("a name in {} is not three texts", member);
        names.insert({(*fields)[0], (*fields)[1], (*fields)[2]});
    }
    return names;
}

/// False when absent, as in the records written before there was such a member.
Result<bool> flag_in(const Json& record, std::string_view member) {
    if (!find_member(record, member)) return false;
    const auto value = bool_member(record, member);
    if (!value) return fail("{} is neither true nor false", member);
    return *value;
}

std::set<KeyName> names_of(const std::map<KeyName, HeldKey>& keys) {
    std::set<KeyName> names;
    for (const auto& [name, held] : keys) names.insert(name);
    return names;
}

}  // namespace

HeldRecord record_of(const DaemonState& held, std::string daemon_run) {
    return {std::move(daemon_run), names_of(held.public_keys), names_of(held.private_keys)};
}

std::string to_text(const HeldRecord& record) {
    Json json{{"daemon_run", record.daemon_run},
              {"public_keys", names_of(record.public_keys)},
              {"private_keys", names_of(record.private_keys)}};
    if (record.any_public_key) json["any_public_key"] = true;
    if (record.any_private_key) json["any_private_key"] = true;
    return to_pretty_json_text(json) + '\n';
}

Result<HeldRecord> parse_held_record(std::string_view text) {
    const auto json = parse_json(text);
    if (!json) return fail(json.error());
    const auto run = text_member(*json, "daemon_run");
    if (!run) return fail("no daemon run");
    auto public_keys = names_in(*json, "public_keys");
    if (!public_keys) return fail(public_keys.error());
    auto private_keys = names_in(*json, "private_keys");
    if (!private_keys) return fail(private_keys.error());
    const auto any_public_key = flag_in(*json, "any_public_key");
    if (!any_public_key) return fail(any_public_key.error());
    const auto any_private_key = flag_in(*json, "any_private_key");
    if (!any_private_key) return fail(any_private_key.error());
    return HeldRecord{*run, std::move(*public_keys), std::move(*private_keys), *any_public_key, *any_private_key};
}

ReadBack read_back(const Result<std::optional<std::string>>& text) {
    if (!text) return UnknownHeldRecord{text.error()};
    if (!*text) return NoHeldRecord{};
    auto record = parse_held_record(**text);
    if (!record) return UnknownHeldRecord{record.error()};
    return std::move(*record);
}

}  // namespace zolvcore::network::protocol::control_commands
