// The text of the control port: lines, replies, arguments, the login and what may be logged.
#include "zolvcore/network/protocol/control_port/control_port.hpp"

#include "support/support.hpp"
#include "zolvcore/network/protocol/control_commands/commands_helper.hpp"
#include "zolvcore/network/protocol/control_events/control_events.hpp"

namespace zolvcore::network::protocol {
namespace {

using namespace control_commands;
using namespace control_port;

std::vector<std::string> replies_in(std::string_view stream, std::size_t read_size) {
    LineReader line_reader;
    ReplyReader reply_reader;
    std::vector<std::string> replies;
    for (std::size_t at = 0; at < stream.size(); at += read_size) {
        const auto complete = line_reader.feed(bytes_of(stream.substr(at, read_size))).value();
        for (const auto& line : complete) {
            if (const auto reply = reply_reader.add(line)) replies.push_back(*reply);
        }
    }
    return replies;
}

TEST(ControlPort, RepliesEndAtTheSameLinesHoweverTheReadsCutThem) {
    const std::vector<std::string> replies{
        "250 OK\r\n",
        "552 Unknown “id”\r\n",
        "250-ServiceID=x\r\n250 other\r\n550-more\r\n5501 no\r\n250 OK\r\n",
        "250+circuit-status=\r\n552 BUILT a\r\n650 BUILT b\r\n.\r\n250 OK\r\n",
        "250+data=\r\n.\r\n551 Failed after the data\r\n",
        "250+never-closed=\r\n250 OK\n",
        "510 The data of the last reply is over\r\n",
    };
    const auto stream = fmt::format("{}250 OK", fmt::join(replies, ""));
    for (std::size_t read_size = 1; read_size <= stream.size(); ++read_size) {
        EXPECT_EQ(replies_in(stream, read_size), replies) << read_size;
    }
}

TEST(ControlPort, ALineWithoutEndIsNotKeptForEver) {
    LineReader reader;
    EXPECT_TRUE(reader.feed(Bytes(longest_line, 'x')));
    EXPECT_FALSE(reader.feed(bytes_of("x")));
}

TEST(ControlPort, AnArgumentCanNeitherAddALineNorShiftItsNeighbours) {
    const support::LogCapture log;
    for (const char* text : {"secret b", "secret\r\nSIGNAL", "secret\t", "secret\u00a0", "secret\x7f"}) {
        EXPECT_FALSE(format_command("WORD", {"a", text})) << text;
    }
    EXPECT_FALSE(format_command("WORD", {Argument::with_blanks("a b\n")}));
    EXPECT_EQ(log.count("Refused WORD command"), 6U);
    EXPECT_FALSE(log.contains("secret"));

    EXPECT_EQ(format_command("WORD", {"é", "", Argument::with_blanks("a b"), -5}).value(), "WORD é  a b -5");
}

TEST(ControlPort, PrivateKeysAreRedacted) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ADD_ZOLVANE_PRIV_KEY o org bob KEY= 5", "ADD_ZOLVANE_PRIV_KEY o org bob <redacted> 5"},
        {"ADD_ZOLVANE_PRIV_KEY o  zoë KEY= 5", "ADD_ZOLVANE_PRIV_KEY o  zoë <redacted> 5"},
        {"ADD_ONION ED25519-V3:K/Y= Flags=Detach", "ADD_ONION ED25519-V3:<redacted> Flags=Detach"},
        {"250-PrivateKey=ED25519-V3:KEY\r\n250 OK\r\n", "250-PrivateKey=ED25519-V3:<redacted>\r\n250 OK\r\n"},
        {"ADD_ONION NEW:ED25519-V3 Flags=Detach", "ADD_ONION NEW:ED25519-V3 Flags=Detach"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(redact_keys(text), shown);
}

TEST(ControlPort, OnlyAFirstWordOf250IsSuccess) {
    EXPECT_TRUE(parse_reply_code("250 OK\r\n", "X"));
    for (const char* reply : {"552 No\r\n", "", "250-a\r\n250 OK\r\n", "4294967546 OK"}) {
        EXPECT_FALSE(parse_reply_code(reply, "X")) << reply;
    }
}

TEST(ControlPort, AReplysCodeOpensItsFirstAndLastLinesAsThreeDigitsAndAMark) {
    const std::pair<std::string_view, std::optional<int>> cases[] = {
        {"250 OK\r\n", 250},
        {"552 Unknown Onion Service id\r\n", 552},
        {"250-ServiceID=x\r\n250-PrivateKey=ED25519-V3:k\r\n250 OK\r\n", 250},
        {"250+data=\r\n552 a line of data\r\n.\r\n250 OK\r\n", 250},
        {"250 OK", 250},
        // The reader ends a reply only at "250 OK" or an error's line: a line that bears no code is joined to the next.
        {"2500 OK\r\n250 OK\r\n", std::nullopt},
        {"250OK\r\n250 OK\r\n", std::nullopt},
        {"25 OK\r\n", std::nullopt},
        {"+50 OK\r\n", std::nullopt},
        {" 250 OK\r\n", std::nullopt},
        {"250\r\n", std::nullopt},
        {"", std::nullopt},
        // What opens the reply says nothing of how it ends.
        {"250+data=\r\n.\r\n551 Failed after the data\r\n", std::nullopt},
        {"250-ServiceID=x\r\n550 Onion address collision\r\n", std::nullopt},
    };
    for (const auto& [reply, code] : cases) EXPECT_EQ(reply_code(reply), code) << reply;
}

TEST(ControlPort, OnlyBuiltCircuitsAreEvents) {
    using control_events::parse_circ_event;
    EXPECT_EQ(parse_circ_event("650 CIRC 12 BUILT path\r\n"), 12);
    EXPECT_EQ(parse_circ_event("650  CIRC -3 BUILT\r\n"), -3);
    EXPECT_EQ(parse_circ_event("650 CIRC 2147483648 BUILT\r\n"), 0);
    for (const char* line : {"650 CIRC 12 EXTENDED\r\n", "650-CIRC 1 BUILT x\r\n", "650 CIRC 12\r\n", "\r\n"}) {
        EXPECT_EQ(parse_circ_event(line), std::nullopt) << line;
    }
}

TEST(ControlPort, TheTimeSpentHandlingALineIsNotTheDaemonsSilence) {
    using std::chrono::seconds;
    const Instant start{};
    struct Case {
        const char* what;
        std::optional<seconds> written;  ///< When the line that wants an answer went out, from the start.
        seconds hearing_from, hearing_to;
        std::optional<seconds> due;
    };
    const Case cases[] = {
        {"written before, and owed for as long as the line took", seconds{0}, seconds{10}, seconds{50}, seconds{70}},
        {"written while a line was handled, owed from its end", seconds{20}, seconds{10}, seconds{50}, seconds{80}},
        {"written after the line, untouched", seconds{60}, seconds{10}, seconds{50}, seconds{90}},
        {"nothing owed", std::nullopt, seconds{10}, seconds{50}, std::nullopt},
    };
    for (const auto& [what, written, hearing_from, hearing_to, due] : cases) {
        AnswerDeadline deadline;
        const auto write = [&] {
            if (written) deadline.expect("COMMAND", start + *written);
        };
        if (written < hearing_from) write();
        deadline.begin_hearing(start + hearing_from);
        if (written >= hearing_from && written < hearing_to) write();
        deadline.end_hearing(start + hearing_to);
        if (written >= hearing_to) write();
        EXPECT_EQ(deadline.due, due ? std::optional{start + *due} : std::nullopt) << what;
        EXPECT_FALSE(deadline.hearing_since) << what;
    }
}

TEST(ControlPort, AWholeReplyIsDueWithinTheLimitOfItsWriteHoweverItTrickles) {
    using std::chrono::seconds;
    const Instant start{};
    struct Case {
        const char* what;
        std::vector<seconds> parts;  ///< When each line that completes nothing arrives, from the write.
        seconds last;                ///< When the closing line is due by, at the latest.
    };
    // Each line costs the agent a second of its own.
    const Case cases[] = {
        {"one line", {}, seconds{30}},
        {"a line every 20 s", {seconds{20}}, seconds{31}},
        {"a line after 10 s, then another", {seconds{10}, seconds{20}}, seconds{32}},
    };
    for (const auto& [what, parts, last] : cases) {
        AnswerDeadline deadline;
        deadline.expect("getinfo", start);
        for (const auto at : parts) {
            ASSERT_GT(*deadline.due, start + at) << what;
            deadline.begin_hearing(start + at);
            deadline.end_hearing(start + at + seconds{1});
        }
        EXPECT_EQ(deadline.due, start + last) << what;
    }
}

TEST(SafeCookie, TheChallengeNeedsItsBeginningAndBothTokens) {
    const auto challenge = parse_authchallenge_reply("250 AUTHCHALLENGE SERVERNONCE=n SERVERHASH=h SERVERHASH=x\r\n");
    EXPECT_EQ(challenge.value().server_hash, "h");
    EXPECT_EQ(challenge.value().server_nonce, "n");

    const std::pair<std::string_view, std::string_view> refusals[] = {
        {" 250 AUTHCHALLENGE\r\n", R"(Unexpected AUTHCHALLENGE response: " 250 AUTHCHALLENGE")"},
        {"250 AUTHCHALLENGE SERVERNONCE=n", "Missing SERVERHASH in AUTHCHALLENGE response"},
        {"250 AUTHCHALLENGE SERVERHASH=h", "Missing SERVERNONCE in AUTHCHALLENGE response"},
    };
    for (const auto& [reply, refusal] : refusals) EXPECT_EQ(parse_authchallenge_reply(reply).error().text, refusal);
}

TEST(SafeCookie, OnlyADaemonThatKnowsTheCookieIsAnswered) {
    // Computed with Python's hmac module.
    const std::string server_hash = "ff0b49748ef77675f44dcce69b310f90712e1edec5304de78297c23ec8dda220";
    EXPECT_EQ(answer_challenge("cookie", "0102", {server_hash, "aBcD"}).value(),
              "AUTHENTICATE EC9D59501B24CA526EB7DC9FF9A95D198261924F5111488BFC06902C13D0043A");

    EXPECT_FALSE(answer_challenge("another", "0102", {server_hash, "aBcD"}));
    EXPECT_FALSE(answer_challenge("cookie", "0102", {"", "aBcD"}));
    EXPECT_FALSE(answer_challenge("cookie", "0102", {server_hash.substr(0, 62), "aBcD"}));
    EXPECT_THAT(answer_challenge("cookie", "0102", {server_hash, "abc"}).error().text,
                testing::StartsWith("Invalid server nonce hex: "));
}

}  // namespace
}  // namespace zolvcore::network::protocol
