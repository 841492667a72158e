#include "logging/syslog_appender.hpp"

#include <array>

#include "support/support.hpp"

using namespace base;
using namespace logging;
using testing::MatchesRegex;

namespace {

const std::string stamp = "[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8}";

struct Server {
    explicit Server(int type) : socket(::socket(AF_INET, type, 0)) {
        EXPECT_EQ(::bind(socket.get(), address.get(), address.size), 0);
        EXPECT_EQ(::getsockname(socket.get(), address.get(), &address.size), 0);
    }

    Result<AppenderPtr> appender(SyslogTransport transport, std::optional<std::string> host_name = {}) const {
        return SyslogAppender::open(address.to_string(), transport, {.host_name = host_name, .process_name = "agent"},
                                    PatternEncoder::from_pattern("{h({m})}"));
    }

    UniqueFd socket;
    SocketAddress address = *SocketAddress::of("127.0.0.1", 0);
};

std::string receive(const UniqueFd& socket) {
    std::array<char, 1024> buffer;
    return {buffer.data(), static_cast<std::size_t>(std::max(0L, ::read(socket.get(), buffer.data(), buffer.size())))};
}

}  // namespace

TEST(Syslog, OverUdpEachRecordIsOneDatagram) {
    const Server server{SOCK_DGRAM};
    const auto appender = server.appender(SyslogTransport::udp).value();
    EXPECT_FALSE(appender->append_record({Level::info, "", "\xff"}));

    const std::map<Level, int> priorities{
        {Level::error, 11}, {Level::warn, 12}, {Level::info, 14}, {Level::debug, 15}, {Level::trace, 15}};
    for (const auto& [level, priority] : priorities) {
        ASSERT_TRUE(appender->append_record({level, "", "text"}));
        EXPECT_THAT(receive(server.socket), MatchesRegex(fmt::format(R"(<{}>{} agent\[0\]: text)", priority, stamp)));
    }
}

TEST(Syslog, OverTcpRecordsLeaveWithAFullBufferOrWithTheAppender) {
    const Server server{SOCK_STREAM};
    EXPECT_FALSE(server.appender(SyslogTransport::tcp));
    ASSERT_EQ(::listen(server.socket.get(), 1), 0);
    auto appender = server.appender(SyslogTransport::tcp, "host").value();
    const UniqueFd connection{::accept(server.socket.get(), nullptr, nullptr)};

    ASSERT_TRUE(appender->append_record({Level::info, "", std::string(8192, 'a')}));
    std::string received = receive(connection);
    ASSERT_TRUE(appender->append_record({Level::warn, "", "last"}));
    appender.reset();

    received += read_to_end(connection.get()).value();
    EXPECT_THAT(received,
                MatchesRegex(fmt::format(R"(<14>{0} host agent\[0\]: a+<12>{0} host agent\[0\]: last)", stamp)));
}
