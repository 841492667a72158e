// What a tunnel server says.
#include "fuzzing.hpp"
#include "zolvcore/tunnel/protocol.hpp"

using namespace zolvcore;
using namespace zolvcore::tunnel;

void fuzz(ByteView input) {
    if (const auto hello = decode_hello(input)) std::ignore = nonce_of(*hello);
    std::ignore = decode_auth_reply(input);
    std::ignore = decode_control_command(input);
    std::ignore = decode_data_command(input);

    if (const auto header = decode_udp_header(input)) {
        const Bytes frame = encode_udp_frame({header->peer, {}});
        const auto again = decode_udp_header(ByteView{frame}.subspan(1));
        if (!again || again->peer != header->peer) panic("an answer would go to another peer");
    }
}
