#include "zolvcore/websocket_logger/websocket_logger.hpp"

#include "base/async/condition.hpp"
#include "base/net/tcp.hpp"
#include "base/net/websocket.hpp"
#include "support/support.hpp"

using namespace zolvcore;
using namespace zolvcore::websocket_logger;
using testing::StartsWith;

/// A manager that takes each record only when the test lets it. Shared with the feed's tasks, which may outlast a test.
struct Manager {
    std::vector<std::string> records;
    std::size_t taken = 0;
    Condition changed;
};

Task<> deliver(std::shared_ptr<Manager> manager, std::string payload) {
    manager->records.push_back(std::move(payload));
    const std::size_t number = manager->records.size();
    co_await manager->changed.wait_until([&manager, number] { return manager->taken >= number; });
}

AccessLogSender sender_of(const std::shared_ptr<Manager>& manager) {
    return [manager](std::string payload) { return deliver(manager, std::move(payload)); };
}

Task<> ignore(std::string) {
    ADD_FAILURE() << "replaced sender called";
    co_return;
}

/// The feed starts once for all the tests of the process.
Task<Result<WebSocket>> feed_client() {
    static bool is_started = false;
    if (!std::exchange(is_started, true)) {
        const support::LogCapture log;
        start_websocket_logger();
        if (!co_await support::eventually([&] { return log.contains("server started on 127.0.0.1:9001"); })) {
            co_return fail("the feed did not start");
        }
    }
    auto stream = co_await TcpStream::connect("127.0.0.1", 9001);
    if (!stream) co_return fail(stream.error());
    co_return co_await WebSocket::connect(std::move(*stream), "localhost");
}

ASYNC_TEST(AccessLogFeed, RecordsReachTheLatestSenderOfTheirAddressInOrder) {
    const auto manager = std::make_shared<Manager>();
    manager->taken = 100;
    register_access_log_sender("a.onion", ignore);
    register_access_log_sender("a.onion", sender_of(manager));
    auto socket = co_await feed_client();
    CO_ASSERT(socket);
    for (const auto* record :
         {R"([1,"","","","","a.onion"])", R"([2,"","","","","A.onion"])", R"([3,"","","","","a.onion"])"}) {
        CO_ASSERT(co_await socket->send(WebSocket::Kind::text, record));
    }

    CO_ASSERT(co_await support::eventually([&] { return manager->records.size() >= 2; }));
    EXPECT_THAT(manager->records, testing::ElementsAre(StartsWith(R"({"time":1,)"), StartsWith(R"({"time":3,)")));
}

ASYNC_TEST(AccessLogFeed, AClientsNextRecordIsReadOnlyOnceItsLastIsOnItsWay) {
    const auto manager = std::make_shared<Manager>();
    register_access_log_sender("b.onion", sender_of(manager));
    auto socket = co_await feed_client();
    CO_ASSERT(socket);
    for (const auto* record : {R"([1,"","","","","b.onion"])", R"([2,"","","","","b.onion"])"}) {
        CO_ASSERT(co_await socket->send(WebSocket::Kind::text, record));
    }

    CO_ASSERT(co_await support::eventually([&] { return manager->records.size() == 1; }));
    co_await sleep_for(100ms);
    EXPECT_EQ(manager->records.size(), 1);
    manager->taken = 1;
    manager->changed.notify_all();
    CO_ASSERT(co_await support::eventually([&] { return manager->records.size() == 2; }));
    EXPECT_THAT(manager->records, testing::ElementsAre(StartsWith(R"({"time":1,)"), StartsWith(R"({"time":2,)")));
    manager->taken = 2;
    manager->changed.notify_all();
}
