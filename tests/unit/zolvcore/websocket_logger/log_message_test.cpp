#include "zolvcore/websocket_logger/log_message.hpp"

#include "support/support.hpp"

using namespace zolvcore::websocket_logger;

namespace {

const std::string texts = R"("type_":"t","organisation_id":"o","username":"é\"","ip_address":"i","onion_address":"x")";

}  // namespace

TEST(LogMessage, EveryAcceptedFormIsForwardedInOne) {
    for (const std::string& text : {
             "{" + texts + R"(,"time":-5})",
             R"( {"more":{"time":1,"a":[{"time":2}]},"time":-5,)" + texts + "}\n",
             std::string{R"([-5,"t","o","\u00e9\"","i","x"])"},
         }) {
        const auto message = parse_log_message(text);
        ASSERT_TRUE(message) << text;
        EXPECT_EQ(to_payload(*message), R"({"time":-5,)" + texts + "}");
    }
}

TEST(LogMessage, AnythingElseIsInvalid) {
    for (const auto* time : {R"("time":"1")", R"("time":1.5)", R"("time":1e3)", R"("time":9223372036854775808)",
                             R"("time":1,"time":1)", R"("other":1)", R"("username":"twice")"}) {
        EXPECT_FALSE(parse_log_message(fmt::format("{{{},{}}}", time, texts))) << time;
    }
    for (const auto* text : {"", "1", "[]", R"([1,"t","o","u","i"])", R"([1,"t","o","u","i","x","y"])",
                             R"([1,"t","o","u","i",6])", R"([1,"t","o","u","i","x"][])"}) {
        EXPECT_FALSE(parse_log_message(text)) << text;
    }
}
