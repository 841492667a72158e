// What outside bytes pass through first: text, numbers, cursors, encodings and JSON.
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/net/address.hpp"
#include "base/text.hpp"
#include "support/support.hpp"

namespace base {
namespace {

using namespace std::string_view_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// The last accepted text is U+10FFFF, the highest code point. The refused ones are, in order, a
// lone continuation byte, "/" spelled overlong in two, three and four bytes, the surrogate U+D800,
// the first value past U+10FFFF, and "€" without its third byte.
TEST(Text, OnlyWellFormedUtf8Passes) {
    for (const auto text : {"", "é€😀", "\xf4\x8f\xbf\xbf"}) EXPECT_TRUE(is_utf8(text)) << text;
    for (const auto text :
         {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
        EXPECT_FALSE(is_utf8(text)) << escape_controls(text);
    }
    // The two bytes left of "€" become one replacement character, not one each, and the "z" that
    // interrupts them is kept.
    EXPECT_EQ(to_utf8_lossy("a\xe2\x82z"), "a\ufffdz");
}

TEST(Text, IsCutBetweenCharactersAndAtUnicodeWhiteSpace) {
    // "€" takes three bytes, so a limit of 3 falls inside it and the cut moves back to 1, while a
    // limit of 4 falls just behind it.
    EXPECT_EQ(truncate("a€b", 3), "a");
    EXPECT_EQ(truncate("a€b", 4), "a€");
    // The second byte of "à" is that of a no-break space.
    EXPECT_EQ(trim("\u00a0\t là \u2003\n"), "là");
    // A run of white space separates words once, so no empty word comes of the two spaces.
    EXPECT_THAT(words(" a\u00a0b  c "), ElementsAre("a", "b", "c"));
    // A carriage return is dropped only as part of a line end: the last "\r" has no "\n" behind it
    // and stays in the line. Unlike `words`, `lines` and `split` keep empty pieces.
    EXPECT_THAT(lines("a\r\n\nb\r"), ElementsAre("a", "", "b\r"));
    EXPECT_THAT(split(",a,", ","), ElementsAre("", "a", ""));
}

TEST(Text, APeersTextCannotForgeALogLine) {
    const support::LogCapture capture;
    // Three kinds of bytes are told apart: "é" passes as it is, well-formed control characters,
    // U+009B among them, are written as escapes, and 0xFF, which no UTF-8 text contains, is
    // written as a raw byte. The one real line feed in the capture is the logger's own.
    logging::Target{"test"}.info("name {}", "é\r\n\x1b[2J\u009b\xff");
    EXPECT_EQ(capture.text(), "name é\\r\\n\\u{1b}[2J\\u{9b}\\xFF\n");
}

TEST(Text, NumbersOutsideTheirFieldAreRefused) {
    EXPECT_EQ(parse_integer<std::uint16_t>("+65535"), 65535);
    // 65536 and -1 lie one step outside the range at either end; a plain cast to 16 bits would
    // turn them into 0 and 65535. The others would pass a parser that skips blanks or stops at the
    // first character it can't use.
    for (const auto text : {"65536", "-1", "", "+", "+-0", " 1", "1 ", "1.0"}) {
        EXPECT_EQ(parse_integer<std::uint16_t>(text), std::nullopt) << text;
    }
    const Json numbers = *parse_json(R"({"fits": 65535, "big": 18446744073709551615, "negative": -1, "real": 80.0})");
    EXPECT_EQ(integer_member<std::uint16_t>(numbers, "fits"), 65535);
    // The number is 2^64 - 1, which fits an unsigned 64-bit integer but would become -1 if cast to
    // a signed one.
    EXPECT_EQ(integer_member<std::int64_t>(numbers, "big"), std::nullopt);
    EXPECT_EQ(integer_member<std::uint16_t>(numbers, "negative"), std::nullopt);
    // A number written as a real is refused even when its value is whole.
    EXPECT_EQ(integer_member<std::uint16_t>(numbers, "real"), std::nullopt);
}

TEST(Bytes, AReadThatDoesNotFitConsumesNothing) {
    // The writer puts the high byte first unless told otherwise: 0x0102 becomes 01 02, but 0x0304
    // in little-endian order becomes 04 03.
    const Bytes bytes = ByteWriter{}.u16(0x0102).integer<std::uint16_t>(0x0304, std::endian::little).text("abc").take();
    EXPECT_EQ(to_hex(bytes), "01020403616263");
    ByteReader reader{bytes};
    EXPECT_EQ(reader.u16(), 0x0102);
    EXPECT_EQ(reader.integer<std::uint16_t>(std::endian::little), 0x0304);
    // Three bytes are left where four are asked for, and none of them is the zero looked for next.
    // The final `rest` shows that neither failure moved the cursor.
    EXPECT_FALSE(reader.u32());
    EXPECT_FALSE(reader.take_until(0));
    EXPECT_EQ(text_of(reader.rest()), "abc");
}

TEST(Encodings, DecodersTakeOnlyWellFormedText) {
    EXPECT_EQ(from_hex("00fF").value(), (Bytes{0, 255}));
    // An odd number of digits has no byte for the last one, and signs are listed because general
    // number parsers accept them.
    for (const auto text : {"0", "0g", "-1", "+1"}) EXPECT_FALSE(from_hex(text)) << text;
    EXPECT_EQ(from_base64("YQ==").value(), to_bytes("a"));
    // "YR==" has the length and padding of "YQ==", but the four bits that its second character
    // leaves over aren't zero; taking it would give "a" a second spelling. Padding may stand only
    // at the very end, which rules out two joined texts.
    for (const auto text : {"YQ", "YR==", "Y===", "====", "YQ==YQ==", " YWJ", "YW!j"}) {
        EXPECT_FALSE(from_base64(text)) << text;
    }
    // The `sv` suffix keeps the zero byte and the "x" behind it in the view; a check that went
    // through a C string would stop at the zero and see a good address.
    for (const auto text : {"010.1.1.1"sv, "1.1.1"sv, "1.1.1.256"sv, "1.1.1.1\0x"sv, "[::1]"sv}) {
        EXPECT_FALSE(is_ip_address(text)) << text;
    }
}

TEST(Crypto, HmacMatchesRfc4231) {
    EXPECT_EQ(to_hex(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Each row derived apart from the agent: the public key by another Ed25519 implementation from the seed, and
// again by plain integer arithmetic from the expanded key; the last seed is RFC 8032's first.
TEST(Crypto, AnOnionServiceKeyAndItsAddressFollowFromTheSeed) {
    struct Row {
        std::string_view seed, key, address;
    };
    constexpr std::array rows{
        Row{"0000000000000000000000000000000000000000000000000000000000000000",
            "UEatwduoOIZ7K7v90MNCPli1eXC1JnqQ9XlgkkqH8VYKaoXqpkLayDVCS118jWN8AECMenPaZyt/SYUhQgtt0w==",
            "hnvcppgow2sc2yvdvdicu3ynonsteflxdxrehjr2ybekdc2z3iu63yid.onion"},
        Row{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
            "OJTupJxYCu+BaTV2K+BJVZ1tFEDe3hLmoSXxhB//jm+p1xhio+V0a1cb49GHsAQQRvUuvYUMfL1f3o7jhHO2SQ==",
            "aoqqpp7tzyil4hlq3umoos6atft6jvrqtosq2xy53sdgiesvgg4bqead.onion"},
        Row{"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
            "IM1pNYZHFqeddN1fq72JZDBAUcpBoxxGWRWOu3w9C1ebRSKWh5eIVQjmRwPeHMBZMGMmS3S1iPcbfeAWHyHPKQ==",
            "o2qvsiceu3spkejglpfhhjqe3efqkkor35qcxyykdgusk5ta2h2rwhid.onion"},
        Row{"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
            "MHyDhk8oM8tCei7xwAoBPP3/J2jZgMCjpSDwBpBN6U+bTwr+KAt0aneGhOdUQlAgV7dHOgPwj5b1o46Sh+Afjw==",
            "25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkenl5sid.onion"},
    };
    for (const auto& row : rows) {
        // The seed is given as 32 bytes in hex. Both results must match exactly, since another key
        // or address would be another service.
        const auto made = onion_service_key_from_seed(from_hex(row.seed).value()).value();
        EXPECT_EQ(made.key, row.key) << row.seed;
        EXPECT_EQ(made.address, row.address) << row.seed;
    }
    EXPECT_FALSE(onion_service_key_from_seed(Bytes(31)));

    // Without a seed given, two calls must not yield the same service. The key is 64 bytes once
    // decoded, and the address is 56 characters before its suffix.
    const auto first = make_onion_service_key().value();
    const auto second = make_onion_service_key().value();
    EXPECT_NE(first.address, second.address);
    EXPECT_EQ(first.address.size(), 56 + ".onion"sv.size());
    EXPECT_EQ(from_base64(first.key).value().size(), 64U);
}

TEST(Json, RefusesDeepNestingAndTrailingBytesWithoutQuotingTheInput) {
    // A depth of 2 gives "[[]]", so 128 is the deepest nesting accepted.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(128)));
    EXPECT_FALSE(parse_json(nested(129)));
    // The 500 brackets stand inside a string, behind an escaped quote. A depth count that took
    // that quote for the string's end would refuse this text.
    EXPECT_TRUE(parse_json("\"\\\"" + std::string(500, '[') + '"'));
    EXPECT_FALSE(parse_json("{}\0junk"sv));
    // The string is cut off in its value, so the parser fails while reading the secret; the error
    // text must not carry it on.
    EXPECT_THAT(parse_json(R"({"token": "s3cret)").error().text, Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace base
