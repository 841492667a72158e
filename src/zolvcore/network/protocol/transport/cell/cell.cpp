#include "zolvcore/network/protocol/transport/cell/cell.hpp"

#include <algorithm>

namespace zolvcore::network::protocol::transport {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::transport"};

constexpr unsigned length_bits = 9;

const std::map<CellCommand, std::string_view> command_names{
    {CellCommand::unknown, "Unknown"},
    {CellCommand::version, "Version"},
    {CellCommand::check_alv, "CheckAlv"},
    {CellCommand::kick_out, "KickOut"},
    {CellCommand::new_conf, "NewConf"},
    {CellCommand::org_id, "OrgId"},
    {CellCommand::compliance_check, "ComplianceCheck"},
    {CellCommand::event_subscription, "EventSubscription"},
    {CellCommand::event_notification, "EventNotification"},
    {CellCommand::error, "Error"},
    {CellCommand::auth, "Auth"},
    {CellCommand::auth_chall, "AuthChall"},
    {CellCommand::init_token, "InitToken"},
    {CellCommand::registration_key, "RegistrationKey"},
    {CellCommand::auth_mfa, "AuthMfa"},
    {CellCommand::auth_compliance_check, "AuthComplianceCheck"},
    {CellCommand::list_info, "ListInfo"},
    {CellCommand::new_serv, "NewServ"},
    {CellCommand::rem_serv, "RemServ"},
    {CellCommand::new_clear, "NewClear"},
    {CellCommand::rem_clear, "RemClear"},
    {CellCommand::service_info, "ServiceInfo"},
    {CellCommand::decl_device_info, "DeclDeviceInfo"},
    {CellCommand::conf_mfa, "ConfMfa"},
    {CellCommand::decl_f_srv_conf, "DeclFSrvConf"},
    {CellCommand::test_conn, "TestConn"},
    {CellCommand::set_srv_conf, "SetSrvConf"},
    {CellCommand::service_state, "ServiceState"},
    {CellCommand::list_users, "ListUsers"},
    {CellCommand::new_users, "NewUsers"},
    {CellCommand::rem_users, "RemUsers"},
    {CellCommand::access_log, "AccessLog"},
    {CellCommand::set_portal_conf, "SetPortalConf"},
};

}  // namespace

CellCommand decode_command(std::uint16_t number) {
    const CellCommand command{number};
    return command_names.contains(command) ? command : CellCommand::unknown;
}

std::string_view to_string(CellCommand command) {
    return command_names.at(command);
}

Bytes frame_message(CellCommand command, Channel channel, ByteView payload) {
    ByteWriter wire;
    while (true) {
        const std::size_t size = std::min(payload.size(), full_cell_size);
        wire.u16(std::to_underlying(command));
        wire.u16(static_cast<std::uint16_t>(std::size_t{channel} << length_bits | size));
        wire.bytes(payload.first(size));
        if (size < full_cell_size) return wire.take();
        payload = payload.subspan(size);
    }
}

void CellReader::expect_answer(CellCommand command, Channel channel, RequestContext request) {
    requests_[{command, channel}].push_back(request);
}

bool CellReader::is_awaiting_answer(CellCommand command, Channel channel) const {
    return requests_.contains({command, channel});
}

Result<std::vector<Message>> CellReader::feed(ByteView bytes) {
    std::vector<Message> messages;
    ByteReader input{bytes};
    while (unfinished_size_ <= limit_) {
        if (!header_) {
            if (!fill_buffer(input, cell_header_size)) break;
            header_ = take_header();
        }
        log.debug("payload_size: {}, data_reception_queue_len: {}", header_->size, buffer_.size());
        log.debug("To read: {}", std::min(header_->size - buffer_.size(), input.remaining()));
        const bool is_whole_cell = fill_buffer(input, header_->size);
        log.debug("-- Consumed increased to {}", bytes.size() - input.remaining());
        if (!is_whole_cell) break;

        const Header header = *std::exchange(header_, std::nullopt);
        unfinished_size_ += header.size;
        if (unfinished_size_ > limit_) return fail("Received a message of more than {} bytes", limit_);

        Message& message = unfinished_message(header.exchange);
        message.payload.insert(message.payload.end(), buffer_.begin(), buffer_.end());
        buffer_.clear();
        if (header.size == full_cell_size) continue;

        log.debug("handle_last_sequence_cell_helper!");
        unfinished_size_ -= message.payload.size();
        messages.push_back(std::move(message));
        unfinished_.erase(header.exchange);
    }
    return messages;
}

bool CellReader::fill_buffer(ByteReader& input, std::size_t size) {
    const ByteView taken = *input.take(std::min(size - buffer_.size(), input.remaining()));
    buffer_.insert(buffer_.end(), taken.begin(), taken.end());
    return buffer_.size() == size;
}

CellReader::Header CellReader::take_header() {
    ByteReader fields{buffer_};
    const CellCommand command = decode_command(*fields.u16());
    const unsigned word = *fields.u16();
    buffer_.clear();

    const Header header{{command, static_cast<Channel>(word >> length_bits)}, word & ((1U << length_bits) - 1)};
    log.debug("new cell ! command: {}, payload_size: {}", to_string(command), header.size);
    return header;
}

Message& CellReader::unfinished_message(Exchange exchange) {
    const auto [entry, is_new] = unfinished_.try_emplace(exchange, Message{exchange.first, exchange.second});
    const auto requests = requests_.find(exchange);
    if (is_new && requests != requests_.end()) {
        entry->second.request = requests->second.front();
        requests->second.pop_front();
        if (requests->second.empty()) requests_.erase(requests);
    }
    return entry->second;
}

}  // namespace zolvcore::network::protocol::transport
