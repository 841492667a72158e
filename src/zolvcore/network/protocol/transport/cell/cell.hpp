// The wire format of the manager protocol, without any socket.
//
// A message travels as cells of a four-byte header and at most 508 bytes. The header holds the command (16 bits), the
// channel (7 bits) and the length (9 bits). A cell of exactly 508 bytes says that the message goes on.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "zolvcore/prelude.hpp"

namespace zolvcore::network::protocol::transport {

enum class CellCommand : std::uint16_t {
    unknown = 0,
    version = 1,
    check_alv = 10,
    kick_out = 11,
    new_conf = 12,
    org_id = 13,
    compliance_check = 14,
    event_subscription = 15,
    event_notification = 16,
    error = 100,
    auth = 1000,
    auth_chall = 1001,
    init_token = 1002,
    registration_key = 1003,
    auth_mfa = 1004,
    auth_compliance_check = 1005,
    list_info = 1200,
    new_serv = 1201,
    rem_serv = 1202,
    new_clear = 1203,
    rem_clear = 1204,
    service_info = 1205,
    decl_device_info = 1206,
    conf_mfa = 1207,
    decl_f_srv_conf = 2200,
    test_conn = 2201,
    set_srv_conf = 2204,
    service_state = 2205,
    list_users = 2206,
    new_users = 2207,
    rem_users = 2208,
    access_log = 2210,
    set_portal_conf = 2211,
};

/// `unknown` for a number that is no command.
CellCommand decode_command(std::uint16_t number);
/// The name that the log uses, such as "CheckAlv".
std::string_view to_string(CellCommand command);

using Channel = std::uint8_t;

inline constexpr Channel max_channel = 127;
inline constexpr std::size_t cell_header_size = 4;
inline constexpr std::size_t full_cell_size = 508;

/// What a request remembers for the handler of its answer.
struct RequestContext {
    std::uint8_t proposed_version = 0;
};

/// The cells of one message. The channel is at most `max_channel`.
Bytes frame_message(CellCommand command, Channel channel, ByteView payload);

struct Message {
    CellCommand command = CellCommand::unknown;
    Channel channel = 0;
    /// That of the request which the message answers; absent when the manager sent it unasked.
    std::optional<RequestContext> request;
    Bytes payload;
};

/// Reassembles the manager's byte stream into messages, wherever the reads cut it, and pairs them with requests.
class CellReader {
public:
    /// `limit` bounds the unfinished messages of all channels together.
    explicit CellReader(std::size_t limit) : limit_(limit) {}

    /// The requests of one command and channel are answered in the order in which they were sent.
    void expect_answer(CellCommand command, Channel channel, RequestContext request);
    bool is_awaiting_answer(CellCommand command, Channel channel) const;

    /// The messages that these bytes complete. After a failure the stream is beyond repair, and the rest is ignored.
    Result<std::vector<Message>> feed(ByteView bytes);

private:
    using Exchange = std::pair<CellCommand, Channel>;

    struct Header {
        Exchange exchange;
        std::size_t size = 0;
    };

    /// Whether the buffer holds `size` bytes after taking what it lacks from `input`.
    bool fill_buffer(ByteReader& input, std::size_t size);
    Header take_header();
    Message& unfinished_message(Exchange exchange);

    std::size_t limit_;
    std::optional<Header> header_;
    Bytes buffer_;  ///< The header or, once that is known, the payload of the current cell.
    std::map<Exchange, std::deque<RequestContext>> requests_;
    std::map<Exchange, Message> unfinished_;
    std::size_t unfinished_size_ = 0;
};

}  // namespace zolvcore::network::protocol::transport
