#include "zolvcore/tunnel/transport/noise_protocol.hpp"

#include <algorithm>
#include <map>

#include "base/text.hpp"

namespace zolvcore::tunnel {
namespace {

using enum KnownKeys;

constexpr NoisePattern patterns[] = {
    // One-way
    {"N", responder, "e es"},
    {"K", both, "e es ss"},
    {"X", responder, "e es s ss"},
    // Fundamental
    {"NN", none, "e | e ee"},
    {"NK", responder, "e es | e ee"},
    {"NX", none, "e | e ee s es"},
    {"XN", none, "e | e ee | s se"},
    {"XK", responder, "e es | e ee | s se"},
    {"XX", none, "e | e ee s es | s se"},
    {"KN", initiator, "e | e ee se"},
    {"KK", both, "e es ss | e ee se"},
    {"KX", initiator, "e | e ee se s es"},
    {"IN", none, "e s | e ee se"},
    {"IK", responder, "e es s ss | e ee se"},
    {"IX", none, "e s | e ee se s es"},
    // Deferred
    {"NK1", responder, "e | e ee es"},
    {"NX1", none, "e | e ee s | es"},
    {"X1N", none, "e | e ee | s | se"},
    {"X1K", responder, "e es | e ee | s | se"},
    {"XK1", responder, "e | e ee es | s se"},
    {"X1K1", responder, "e | e ee es | s | se"},
    {"X1X", none, "e | e ee s es | s | se"},
    {"XX1", none, "e | e ee s | es s se"},
    {"X1X1", none, "e | e ee s | es s | se"},
    {"K1N", initiator, "e | e ee | se"},
    {"K1K", both, "e es | e ee | se"},
    {"KK1", both, "e | e ee se es"},
    {"K1K1", both, "e | e ee es | se"},
    {"K1X", initiator, "e | e ee s es | se"},
    {"KX1", initiator, "e | e ee se s | es"},
    {"K1X1", initiator, "e | e ee s | se es"},
    {"I1N", none, "e s | e ee | se"},
    {"I1K", responder, "e es s | e ee | se"},
    {"IK1", responder, "e s | e ee se es"},
    {"I1K1", responder, "e s | e ee es | se"},
    {"I1X", none, "e s | e ee s es | se"},
    {"IX1", none, "e s | e ee se s | es"},
    {"I1X1", none, "e s | e ee s | se es"},
};

const std::map<std::string_view, AeadCipher> ciphers{
    {"ChaChaPoly", AeadCipher::chacha20_poly1305},
    {"AESGCM", AeadCipher::aes_256_gcm},
};

const std::map<std::string_view, const char*> hashes{
    {"SHA256", "SHA256"},
    {"SHA512", "SHA512"},
    {"BLAKE2s", "BLAKE2S-256"},
    {"BLAKE2b", "BLAKE2B-512"},
};

bool is_modifier(std::string_view text) {
    return text == "fallback" || (text.starts_with("psk") && parse_integer<std::uint8_t>(text.substr(3)));
}

}  // namespace

Result<NoiseProtocol> parse_noise_protocol(std::string_view name) {
    const auto unsupported = [name](std::string_view what) {
        return fail("Unsupported {} in {}", what, in_quotes(name));
    };
    const auto fields = split(name, "_");
    if (fields.size() != 5 || fields[0] != "Noise") return unsupported("form of Noise protocol name");

    const std::string_view pattern_name = fields[1].substr(0, fields[1].find_first_not_of("NKXI1"));
    const std::string_view modifiers = fields[1].substr(pattern_name.size());
    const auto* pattern = std::ranges::find(patterns, pattern_name, &NoisePattern::name);
    if (pattern == std::end(patterns)) return unsupported("handshake pattern");
    if (!modifiers.empty() && !std::ranges::all_of(split(modifiers, "+"), is_modifier)) return unsupported("modifier");
    if (fields[2] != "25519") return unsupported("Diffie-Hellman function");
    if (!ciphers.contains(fields[3])) return unsupported("cipher");
    if (!hashes.contains(fields[4])) return unsupported("hash");
    return NoiseProtocol{std::string{name}, *pattern, !modifiers.empty(), ciphers.at(fields[3]), hashes.at(fields[4])};
}

}  // namespace zolvcore::tunnel
