// What a daemon's control port says.
#include "fuzzing.hpp"
#include "zolvcore/network/protocol/control_commands/commands_helper.hpp"
#include "zolvcore/network/protocol/control_events/control_events.hpp"
#include "zolvcore/network/protocol/control_port/control_port.hpp"

using namespace zolvcore;
using namespace zolvcore::network::protocol;

void fuzz(ByteView input) {
    control_commands::ReplyReader replies;
    const auto received = control_port::LineReader{}.feed(input).value();
    for (const std::string& line : received) {
        std::ignore = control_events::parse_circ_event(line);
        if (const auto challenge = control_port::parse_authchallenge_reply(line)) {
            std::ignore = control_port::answer_challenge("cookie", "00", *challenge);
        }
        if (const auto reply = replies.add(line)) {
            std::ignore = control_commands::parse_reply_code(*reply, "ADD_ONION");
            std::ignore = control_commands::redact_keys(*reply);
        }
    }

    const auto command = control_commands::format_command("WORD", {std::string{text_of(input)}});
    if (command && command->find_first_of(" \r\n", sizeof "WORD") != std::string::npos) panic("an argument broke out");
}
