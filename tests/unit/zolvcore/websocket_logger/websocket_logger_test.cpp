#include "zolvcore/websocket_logger/websocket_logger.hpp"

#include "base/net/tcp.hpp"
#include "base/net/websocket.hpp"
#include "support/support.hpp"

using namespace zolvcore;
using namespace zolvcore::websocket_logger;
using testing::StartsWith;

ASYNC_TEST(AccessLogFeed, RecordsReachTheLatestSenderOfTheirAddressInOrder) {
    const support::LogCapture log;
    std::vector<std::string> forwarded;
    register_access_log_sender("a.onion", [](const std::string&) { ADD_FAILURE() << "replaced sender called"; });
    register_access_log_sender("a.onion", [&](std::string payload) { forwarded.push_back(std::move(payload)); });
    start_websocket_logger();
    CO_ASSERT(co_await support::eventually([&] { return log.contains("server started on 127.0.0.1:9001"); }));

    auto stream = co_await TcpStream::connect("127.0.0.1", 9001);
    CO_ASSERT(stream);
    auto socket = co_await WebSocket::connect(std::move(*stream), "localhost");
    CO_ASSERT(socket);
    for (const auto* record :
         {R"([1,"","","","","a.onion"])", R"([2,"","","","","A.onion"])", R"([3,"","","","","a.onion"])"}) {
        CO_ASSERT(co_await socket->send(WebSocket::Kind::text, record));
    }

    CO_ASSERT(co_await support::eventually([&] { return forwarded.size() >= 2; }));
    EXPECT_THAT(forwarded, testing::ElementsAre(StartsWith(R"({"time":1,)"), StartsWith(R"({"time":3,)")));
}
