// The text of control commands and of their replies: building it, judging it, and making it fit for the log.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "zolvcore/state.hpp"

namespace zolvcore::network::protocol::control_commands {

struct Argument {
    std::string text;
    bool may_hold_blanks = false;

    Argument(std::string value) : text(std::move(value)) {}
    Argument(const char* value) : text(value) {}
    Argument(std::int64_t value) : text(std::to_string(value)) {}

    static Argument with_blanks(std::string value);
};

/// The word, and each argument after one space. The protocol has no quoting, so an argument that could add a line or
/// shift its neighbours is refused, and the refusal logged.
Result<std::string> format_command(std::string_view word, std::initializer_list<Argument> arguments);

/// A command or a reply without the private keys in it. Whatever is logged of either passes through here.
std::string redact_keys(std::string_view text);

bool is_final_error_reply_line(std::string_view line);

/// Collects the lines of one reply after another.
class ReplyReader {
public:
    /// Takes a line with its line end. Yields the whole reply when that was its last line.
    std::optional<std::string> add(std::string_view line);

    /// The size of the unfinished reply.
    std::size_t size() const { return text_.size(); }

private:
    std::string text_;
    bool in_data_ = false;  ///< Between a "250+" line and a line ".".
};

/// A whole reply's code: the three digits that open its first line and its last, each followed by ' ', '-' or '+'.
/// A reply whose first and last lines do not bear one code (such as "2500 OK" with whatever came after it) has none,
/// and so is no 250. The lines between are not read: a data block between "250+" and "." may hold any text.
std::optional<int> reply_code(std::string_view reply);

/// Whether the reply's code is 250. Logs any other outcome, under the command's name.
bool parse_reply_code(std::string_view reply, std::string_view command_name);

/// For the commands whose reply changes nothing.
Task<> generic_response_callback(ConnectionHandle connection, std::string reply);

}  // namespace zolvcore::network::protocol::control_commands
