#include "base/json.hpp"

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"

namespace base {
namespace {

constexpr int max_depth = 128;

/// Copying, comparing and printing a value all recurse, so depth is judged before a value exists.
bool nests_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size() && depth <= max_depth; ++i) {
        const char c = text[i];
        if (c == '"') in_string = !in_string;
        if (in_string && c == '\\') ++i;
        if (!in_string && (c == '[' || c == '{')) ++depth;
        if (!in_string && (c == ']' || c == '}')) --depth;
    }
    return depth > max_depth;
}

/// The parser's message without its exception name, and without the input that it quotes.
std::string describe(const Json::exception& error) {
    std::string_view message = error.what();
    if (const auto halves = split_once(message, "] ")) message = halves->second;
    return std::string{message.substr(0, message.find("; last read:"))};
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
    if (text.size() > max_message_size) return fail("document too large");
    if (nests_too_deep(text)) return fail("recursion limit exceeded");
    // The parser would take a NUL for the end of the text and ignore the rest.
    if (text.contains('\0')) return fail("unexpected NUL character");
    try {
        return Json::parse(text);
    } catch (const Json::exception& error) {
        return fail(describe(error));
    }
}

std::string to_json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_text(const OrderedJson& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty_json_text(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

const Json* find_member(const Json& object, std::string_view key) {
    const auto member = object.find(key);
    return member == object.end() ? nullptr : &*member;
}

std::optional<std::int64_t> as_integer(const Json& value) {
    if (value.is_number_unsigned()) return narrow<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
    const Json* member = find_member(object, key);
    if (!member || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

std::optional<bool> bool_member(const Json& object, std::string_view key) {
    const Json* member = find_member(object, key);
    if (!member || !member->is_boolean()) return std::nullopt;
    return member->get<bool>();
}

std::optional<std::vector<std::string>> texts_in(const Json* list) {
    if (!list || !list->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const Json& element : *list) {
        if (element.is_string()) texts.push_back(element.get<std::string>());
    }
    return texts;
}

}  // namespace base
