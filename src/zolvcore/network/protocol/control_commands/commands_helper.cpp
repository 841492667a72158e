#include "zolvcore/network/protocol/control_commands/commands_helper.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "base/text.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::control_commands::commands_helper"};

constexpr std::string_view final_error_prefixes[] = {"251 ", "451 ", "500 ", "510 ", "511 ", "512 ", "513 ", "514 ",
                                                     "515 ", "550 ", "551 ", "552 ", "553 ", "554 ", "555 ", "650 "};

/// The code that opens a line of a reply, if it opens it as the protocol has it.
std::optional<int> code_of_line(std::string_view line) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (line.size() < 4 || !std::ranges::all_of(line.substr(0, 3), is_digit)) return std::nullopt;
    if (line[3] != ' ' && line[3] != '-' && line[3] != '+') return std::nullopt;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool is_safe(const Argument& argument) {
    return !has_control_character(argument.text) && (argument.may_hold_blanks || !has_white_space(argument.text));
}

}  // namespace

Argument Argument::with_blanks(std::string value) {
    Argument argument{std::move(value)};
    argument.may_hold_blanks = true;
    return argument;
}

Result<std::string> format_command(std::string_view word, std::initializer_list<Argument> arguments) {
    if (!std::ranges::all_of(arguments, is_safe)) {
        // The argument itself is not shown: it may be a key.
        const auto refusal = fail("Refused {} command: an argument holds white space or a control character", word);
        log.error("{}", refusal.error());
        return refusal;
    }
    std::string text{word};
    for (const auto& argument : arguments) text += ' ' + argument.text;
    return text;
}

std::string redact_keys(std::string_view text) {
    static const RE2 private_key{R"((ED25519-V3:\s*|ADD_ZOLVANE_PRIV_KEY(?: \S*){3} )\S+)", RE2::Latin1};
    std::string redacted{text};
    RE2::GlobalReplace(&redacted, private_key, R"(\1<redacted>)");
    return redacted;
}

bool is_final_error_reply_line(std::string_view line) {
    return std::ranges::any_of(final_error_prefixes, [&](auto prefix) { return line.starts_with(prefix); });
}

std::optional<std::string> ReplyReader::add(std::string_view line) {
    text_ += line;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    // Circuit 552 is listed in a line that begins like an error.
    if (line == "250 OK" || (!in_data_ && is_final_error_reply_line(line))) return std::exchange(*this, {}).text_;
    if (line.starts_with("250+")) in_data_ = true;
    if (line == ".") in_data_ = false;
    return std::nullopt;
}

std::optional<int> reply_code(std::string_view reply) {
    if (reply.ends_with('\n')) reply.remove_suffix(1);
    if (reply.ends_with('\r')) reply.remove_suffix(1);
    const auto last_start = reply.rfind('\n');
    const auto last = last_start == std::string_view::npos ? reply : reply.substr(last_start + 1);
    const auto code = code_of_line(reply);
    if (!code || code_of_line(last) != code) return std::nullopt;
    return code;
}

bool parse_reply_code(std::string_view reply, std::string_view command_name) {
    const auto word = reply.substr(0, reply.find(' '));
    const auto code = parse_integer<std::int32_t>(word);
    if (!code) {
        log.error("Failed to parse response code in the {} command response: {}", command_name, redact_keys(word));
    } else if (*code != 250) {
        log.error("Got an incorrect {} response code: {}", command_name, *code);
    }
    return code == 250;
}

Task<> generic_response_callback(ConnectionHandle, std::string) {
    log.debug("Received generic control response callback");
    co_return;
}

}  // namespace zolvcore::network::protocol::control_commands
