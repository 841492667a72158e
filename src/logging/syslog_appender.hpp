// Records as RFC 3164 messages to a syslog server.
//
// Over UDP a record is one datagram. Over TCP the messages follow each other with nothing between them, and leave when
// a buffer is full or the appender goes.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/net/address.hpp"
#include "base/unique_fd.hpp"
#include "logging/appender.hpp"
#include "logging/pattern_encoder.hpp"

namespace logging {

enum class SyslogTransport : bool { tcp, udp };

struct SyslogHeader {
    int facility = 8;  ///< "user", already multiplied by 8.
    std::optional<std::string> host_name = {};
    std::string process_name;
    int process_id = 0;
};

class SyslogAppender final : public Appender {
public:
    /// `server` is "host:port". Resolves and connects, which may block.
    static base::Result<AppenderPtr> open(std::string_view server, SyslogTransport transport, SyslogHeader header,
                                          PatternEncoder encoder);
    ~SyslogAppender() override;

    base::Result<> append_record(const Record& record) override;
    std::string debug_text() const override { return "SyslogAppender"; }

private:
    struct Link {
        base::UniqueFd socket;
        /// Where datagrams go; nothing for a connected stream.
        std::optional<base::SocketAddress> destination;
    };

    static base::Result<Link> open_link(const base::SocketAddress& server, SyslogTransport transport);

    SyslogAppender(Link link, SyslogHeader header, PatternEncoder encoder)
        : link_(std::move(link)), header_(std::move(header)), encoder_(std::move(encoder)) {}

    base::Result<> send_unsent();

    const Link link_;
    const SyslogHeader header_;
    const PatternEncoder encoder_;
    std::mutex mutex_;
    std::string unsent_;
};

}  // namespace logging
