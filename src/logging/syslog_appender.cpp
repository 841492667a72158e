#include "logging/syslog_appender.hpp"

#include <sys/socket.h>

#include "base/text.hpp"
#include "logging/time_format.hpp"

namespace logging {

using namespace base;

namespace {

constexpr std::size_t stream_buffer_size = 8192;

int severity_of(Level level) {
    switch (level) {
        case Level::error: return 3;
        case Level::warn: return 4;
        case Level::info: return 6;
        default: return 7;
    }
}

std::string format_message(const SyslogHeader& header, Level level, std::string_view text) {
    return fmt::format("<{}>{} {}{}[{}]: {}", header.facility + severity_of(level), format_time("%b %e %H:%M:%S"),
                       header.host_name ? *header.host_name + ' ' : "", header.process_name, header.process_id, text);
}

Result<std::vector<SocketAddress>> resolve_server(std::string_view server) {
    const auto colon = server.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address");
    const auto port = parse_integer<std::uint16_t>(server.substr(colon + 1));
    if (!port) return fail("invalid port value");
    return resolve_blocking(std::string{server.substr(0, colon)}, *port);
}

}  // namespace

Result<AppenderPtr> SyslogAppender::open(std::string_view server, SyslogTransport transport, SyslogHeader header,
                                         PatternEncoder encoder) {
    const auto addresses = resolve_server(server);
    if (!addresses) return fail(addresses.error());
    Error last_error;
    for (const auto& address : *addresses) {
        auto link = open_link(address, transport);
        if (link) return AppenderPtr{new SyslogAppender{std::move(*link), std::move(header), std::move(encoder)}};
        last_error = link.error();
    }
    return fail(last_error);
}

Result<SyslogAppender::Link> SyslogAppender::open_link(const SocketAddress& server, SyslogTransport transport) {
    const bool udp = transport == SyslogTransport::udp;
    UniqueFd socket{::socket(server.family(), (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0)};
    if (!socket) return fail_errno();
    if (udp) return Link{std::move(socket), server};
    if (::connect(socket.get(), server.get(), server.size) != 0) return fail_errno();
    return Link{std::move(socket), std::nullopt};
}

SyslogAppender::~SyslogAppender() {
    std::ignore = send_unsent();
}

Result<> SyslogAppender::append_record(const Record& record) {
    const std::string text = encoder_.encode_record(record);
    if (auto valid = check_utf8(text); !valid) return valid;

    const std::lock_guard lock{mutex_};
    unsent_ += format_message(header_, record.level, text);
    return link_.destination || unsent_.size() >= stream_buffer_size ? send_unsent() : ok;
}

/// What cannot be sent is dropped, so that a server that has gone costs no memory.
Result<> SyslogAppender::send_unsent() {
    const auto* to = link_.destination ? link_.destination->get() : nullptr;
    const socklen_t to_size = link_.destination ? link_.destination->size : 0;
    const std::string messages = std::exchange(unsent_, {});
    for (std::string_view rest = messages; !rest.empty();) {
        const auto sent =
            TEMP_FAILURE_RETRY(::sendto(link_.socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL, to, to_size));
        if (sent < 0) return fail_errno();
        rest.remove_prefix(sent);
    }
    return ok;
}

}  // namespace logging
