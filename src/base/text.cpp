/*
 * Walks through UTF-8 text one character at a time, without ever failing on malformed bytes.
 * Nearly all that depends on whole characters goes through `pop_character`, which takes at least
 * one byte off the front, so each loop over it ends. Searching, splitting and changing the case of
 * letters work on bytes instead. Functions that return views point into the caller's text, which
 * must outlive them.
 */
#include "base/text.hpp"

#include <algorithm>
#include <iterator>

namespace base {
namespace {

/// The character at the front of a text, or the malformed bytes that stand there.
struct Character {
    std::string_view bytes;
    std::optional<char32_t> code;

    // Malformed bytes have no code, and count neither as a control character nor as white space.
    bool is_control() const { return code && (*code < 0x20 || (*code >= 0x7f && *code <= 0x9f)); }

    bool is_white_space() const {
        if (!code) return false;
        const char32_t c = *code;
        return (c >= 0x09 && c <= 0x0d) || (c >= 0x2000 && c <= 0x200a) ||
               std::u32string_view{U" \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000"}.contains(c);
    }
};

/// Whether a character of several bytes can begin with this one.
bool is_lead(char byte) {
    // 0xc0 and 0xc1 could only begin overlong forms, and anything above 0xf4 would lie beyond
    // U+10FFFF.
    const auto value = static_cast<unsigned char>(byte);
    return value >= 0xc2 && value <= 0xf4;
}

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xc0U) == 0x80;
}

/// Takes one character off a non-empty text.
Character pop_character(std::string_view& text) {
    const auto pop = [&](std::size_t size, std::optional<char32_t> code) {
        const Character character{text.substr(0, size), code};
        text.remove_prefix(size);
        return character;
    };

    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) return pop(1, lead);
    if (!is_lead(text.front())) return pop(1, std::nullopt);

    const std::size_t size = lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    // Keeps the payload bits of the first byte: five, four or three for a size of 2, 3 or 4. For
    // C3 A9 that is 3, and the loop makes it 3 << 6 | 0x29 = 0xe9, "é".
    char32_t code = lead & (0x7fU >> size);
    for (std::size_t i = 1; i < size; ++i) {
        if (i == text.size() || !is_continuation(text[i])) return pop(i, std::nullopt);
        code = code << 6U | (static_cast<unsigned char>(text[i]) & 0x3fU);
    }
    // Overlong forms of two bytes need no test here, since `is_lead` has turned them away.
    const bool overlong = (size == 3 && code < 0x800) || (size == 4 && code < 0x10000);
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    // Only the first byte goes. The continuation bytes after it then come off singly, so the
    // surrogate ED A0 80 makes three malformed characters.
    if (overlong || surrogate || code > 0x10ffff) return pop(1, std::nullopt);
    return pop(size, code);
}

bool any_character(std::string_view text, bool (Character::*test)() const) {
    while (!text.empty()) {
        if ((pop_character(text).*test)()) return true;
    }
    return false;
}

std::string shift_letters(std::string_view text, char from_a, char to_a) {
    std::string shifted{text};
    for (char& c : shifted) {
        // The bytes of characters beyond ASCII lie outside both ranges of letters, so they stay
        // whole.
        if (c >= from_a && c < from_a + 26) c = static_cast<char>(c - from_a + to_a);
    }
    return shifted;
}

std::string escape(const Character& character) {
    // Each malformed byte gets its own escape: E2 82 becomes `\xE2\x82`.
    if (!character.code) return fmt::format("\\x{:02X}", fmt::join(std::as_bytes(std::span{character.bytes}), "\\x"));
    switch (*character.code) {
        case '\0': return "\\0";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\r': return "\\r";
        default: return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*character.code));
    }
}

}  // namespace

bool is_utf8(std::string_view text) {
    return check_utf8(text).has_value();
}

Result<> check_utf8(std::string_view text) {
    for (std::string_view rest = text; !rest.empty();) {
        const Character character = pop_character(rest);
        if (character.code) continue;

        const auto index = character.bytes.data() - text.data();
        // A malformed lead byte with nothing left after it means that the text ended inside a
        // character: more bytes might complete it. "a" followed by E2 82 is incomplete from index
        // 1, while "a" followed by FF is invalid there.
        const bool is_cut_short = rest.empty() && is_lead(character.bytes.front());
        if (is_cut_short) return fail("incomplete utf-8 byte sequence from index {}", index);
        return fail("invalid utf-8 sequence of {} bytes from index {}", character.bytes.size(), index);
    }
    return ok;
}

std::string to_utf8_lossy(std::string_view text) {
    std::string valid;
    while (!text.empty()) {
        const Character character = pop_character(text);
        valid += character.code ? character.bytes : "\ufffd";
    }
    return valid;
}

std::string_view truncate(std::string_view text, std::size_t max_bytes) {
    // Also keeps `text[max_bytes]` below within the text. That byte is the first one cut off;
    // while it continues a character, the cut moves back. "aé" has 3 bytes, and cut to 2 it
    // becomes "a".
    if (text.size() <= max_bytes) return text;
    while (max_bytes > 0 && is_continuation(text[max_bytes])) --max_bytes;
    return text.substr(0, max_bytes);
}

std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> all;
    while (!text.empty()) all.push_back(pop_character(text).bytes);
    return all;
}

bool has_white_space(std::string_view text) {
    return any_character(text, &Character::is_white_space);
}

bool has_control_character(std::string_view text) {
    return any_character(text, &Character::is_control);
}

std::string_view trim_start(std::string_view text) {
    // The condition takes a character off `rest`, and `text` follows only if that was white space,
    // so the first other character stays.
    for (std::string_view rest = text; !rest.empty() && pop_character(rest).is_white_space();) text = rest;
    return text;
}

std::string_view trim_end(std::string_view text) {
    // The end of the last character that is not white space, found by reading forwards. For "a b "
    // it becomes 1, then 3. It stays 0 if all is white space.
    std::size_t size = 0;
    for (std::string_view rest = text; !rest.empty();) {
        if (!pop_character(rest).is_white_space()) size = text.size() - rest.size();
    }
    return text.substr(0, size);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text,
                                                                        std::string_view separator) {
    const auto position = text.find(separator);
    // An empty separator would be found at 0 for ever, and `split` would never end. Refusing it
    // makes `split` return the text as one piece and `replace_all` leave it unchanged.
    if (position == std::string_view::npos || separator.empty()) return std::nullopt;
    return std::pair{text.substr(0, position), text.substr(position + separator.size())};
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    while (const auto halves = split_once(text, separator)) {
        pieces.push_back(halves->first);
        text = halves->second;
    }
    // What follows the last separator, even if empty: there is at least one piece, and "a,,b"
    // gives "a", "" and "b".
    pieces.push_back(text);
    return pieces;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    while (!(text = trim_start(text)).empty()) {
        std::size_t size = 0;
        // The text begins with a character that is not white space here, so `size` becomes at
        // least 1 and the outer loop moves on.
        for (std::string_view rest = text; !rest.empty() && !pop_character(rest).is_white_space();) {
            size = text.size() - rest.size();
        }
        found.push_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return found;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> found;
    while (auto halves = split_once(text, "\n")) {
        // Only a "\r" right before a "\n" belongs to the line end; one at the end of an unfinished
        // last line is kept.
        if (halves->first.ends_with('\r')) halves->first.remove_suffix(1);
        found.push_back(halves->first);
        text = halves->second;
    }
    if (!text.empty()) found.push_back(text);
    return found;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // Matches are taken from the left and do not overlap: replacing "aa" in "aaa" by "b" gives
    // "ba".
    return fmt::to_string(fmt::join(split(text, from), to));
}

std::string to_ascii_lower(std::string_view text) {
    return shift_letters(text, 'A', 'a');
}

std::string to_ascii_upper(std::string_view text) {
    return shift_letters(text, 'a', 'A');
}

std::string escape_controls(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    while (!text.empty()) {
        const Character character = pop_character(text);
        if (character.code && !character.is_control()) {
            escaped += character.bytes;
        } else {
            escaped += escape(character);
        }
    }
    return escaped;
}

std::string in_quotes(std::string_view text) {
    // Backslashes come first, or those put before quotes would be doubled. Controls come last for
    // the same reason, as their escapes bring backslashes of their own.
    return '"' + escape_controls(replace_all(replace_all(text, "\\", "\\\\"), "\"", "\\\"")) + '"';
}

bool is_alphanumeric_or(std::string_view text, std::string_view punctuation) {
    // An empty text passes. The test goes by bytes, `punctuation` included.
    return std::ranges::all_of(text, [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || punctuation.contains(c);
    });
}

std::string quoted_list(const std::vector<std::string_view>& texts) {
    std::vector<std::string> quoted;
    std::ranges::transform(texts, std::back_inserter(quoted), in_quotes);
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace base
