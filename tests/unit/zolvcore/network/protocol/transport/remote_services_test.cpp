#include "link.hpp"
#include "zolvcore/network/protocol/transport/cell/service_records.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/service/service_handler.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

using enum CellCommand;
using testing::ElementsAre;
using testing::IsEmpty;

/// "|" stands for a NUL and "@" for an onion address.
std::string payload(std::string_view text) {
    return replace_all(replace_all(text, "|", "\0"s), "@", onion);
}

std::string describe(const ListInfoService& service) {
    auto text =
        fmt::format("{} {} {} {}", service.service_type, service.virtual_port, service.start_time, service.end_time);
    for (const auto& address : service.clear_services) text += " " + address.text;
    return text;
}

Lines parse(std::string_view text, RfcVersion rfc_version) {
    Lines services;
    for (const auto& service : parse_list_info_services(bytes_of(payload(text)), rfc_version)) {
        services.push_back(describe(service));
    }
    return services;
}

TEST(ServiceRecords, ABadRecordOrNameIsLeftOutAndTheRestStays) {
    EXPECT_THAT(parse("@|SSH|+22|8h|18h|a.corp|bad_name|10.0.0.1|||@|N/A|0|N/A|N/A|b||", 9),
                ElementsAre("SSH 22 8h 18h a.corp 10.0.0.1", "N/A 0 N/A N/A b"));
    EXPECT_THAT(parse("@|Bureau à distance|22|a", 8), ElementsAre("Bureau à distance 22 N/A N/A a"));
    EXPECT_THAT(parse("@|SSH|22|a", 9), IsEmpty());
    for (const std::string bad :
         {"", "x@|SSH|22|a", "@|S-H|22|a", "@|SSH|65536|a", "@|SSH|-0|a", "@|SSH|22|a\nb", "@|SSH|22|a|\xff"}) {
        EXPECT_THAT(parse(bad + "||@|HTTP|80|b", 8), ElementsAre("HTTP 80 N/A N/A b")) << bad;
    }
}

TEST(ServiceRecords, AServiceInfoNeedsOnlyThreeFields) {
    const support::LogCapture log;
    const auto info = [](std::string_view text, RfcVersion rfc_version) {
        const auto record = parse_service_info(bytes_of(payload(text)), rfc_version);
        return record ? describe(*record) : "none";
    };
    EXPECT_EQ(info("x|SSH|22", 9), "SSH 22 N/A N/A");
    EXPECT_EQ(info("x|SSH|22||18h|a|_|", 9), "SSH 22  18h a");
    EXPECT_EQ(info("x|SSH|22|a|b", 8), "SSH 22 N/A N/A a b");
    EXPECT_EQ(info("x|SSH|", 9), "none");
    EXPECT_EQ(info("x|SSH|70000", 9), "none");
    EXPECT_TRUE(log.contains("reception. number too large to fit in target type"));
}

TEST(ServiceRecords, OneBadAddressSpoilsARemoval) {
    EXPECT_THAT(parse_onion_addresses(bytes_of(payload("@|@"))), ElementsAre(onion, onion));
    EXPECT_THAT(parse_onion_addresses(bytes_of(payload("@|"))), ElementsAre(onion));
    EXPECT_THAT(parse_onion_addresses(bytes_of(payload("@||@"))), IsEmpty());
    EXPECT_THAT(parse_onion_addresses({}), IsEmpty());
}

ASYNC_TEST(RemoteServices, EveryPushIsAcknowledgedOnChannelZero) {
    Link link;
    co_await link.enter(TransportState::user_synchronisation, 8);
    for (const auto command : {new_serv, rem_serv, new_clear, rem_clear, service_info}) {
        const auto reaction = co_await link.receive(command, payload("@|SSH|22|a"), 5);
        EXPECT_EQ(reaction, fmt::format(R"({0}[\u{{1}}] !{0})", to_string(command)));
    }
    EXPECT_EQ(co_await link.receive(service_info, ""), R"(ServiceInfo[\u{1}])");
}

ASYNC_TEST(RemoteServices, AChangeCarriesThePortThatTheTableKnew) {
    const service::Declaration known{.onion_address = onion, .description = {.virtual_port = 22}, .address = "a"};
    EXPECT_TRUE((co_await service_handler_write())->add_service(known));
    Link link;
    co_await link.enter(TransportState::user_synchronisation);
    co_await link.receive(service_info, payload("@|SSH|2222"));
    EXPECT_EQ(std::get<event::ServiceInfo>(link.events.back()).services.at(0).previous_virtual_port, 22);
}

ASYNC_TEST(RemoteServices, TwoPendingRequestsEachGetTheirOwnList) {
    Link link;
    co_await link.enter(TransportState::user_synchronisation);
    co_await send_list_info_request(link.connection);
    for (const auto* type : {"SSH", "HTTP"}) {
        co_await link.receive(list_info, payload(fmt::format("@|{}|22|N/A|N/A|a", type)));
        EXPECT_EQ(std::get<event::ListInfo>(link.events.back()).services.at(0).service_type, type);
    }
    EXPECT_EQ(co_await link.receive(list_info, ""), "") << "a list that nobody asked for";
}

}  // namespace

}  // namespace zolvcore::network::protocol::transport::cell
