// One setting, the kinds of value it can hold, and the table of those that the agent has.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::settings {

using TextList = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

/// The index of an alternative is the type code that clients see.
using SettingType = std::variant<bool, TextList, std::int32_t, std::string, TextMap>;

/// What a text must be, where it ends up in a daemon's rc file or in a control line.
enum class TextRule : std::uint8_t { any, one_line, one_word };

/// The numbers that an integer setting may take from a client.
struct IntegerRange {
    std::int32_t min;
    std::int32_t max;

    bool contains(std::int32_t number) const { return min <= number && number <= max; }
};

struct Setting {
    std::string name;
    std::int32_t id = 0;
    SettingType default_value;
    TextRule text_rule = TextRule::any;
    /// Empty when every text is allowed.
    TextList possible_values = {};
    /// Absent when every integer is allowed.
    std::optional<IntegerRange> range = std::nullopt;
    SettingType value = default_value;
    bool admin = false;
    std::int32_t config = 0;

    /// That of the default value: a file that was edited by hand may leave `value` of another kind.
    std::int32_t type() const { return static_cast<std::int32_t>(default_value.index()); }
};

std::vector<Setting> built_in_settings();

/// False, zero or empty, of the kind with that type code.
std::optional<SettingType> empty_setting_value(std::int64_t type);

Json setting_value_to_json(const SettingType& value);
/// Nothing for a value that is of none of the kinds.
std::optional<SettingType> setting_value_from_json(const Json& value);

}  // namespace zolvcore::settings
