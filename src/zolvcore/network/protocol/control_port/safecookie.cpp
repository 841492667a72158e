#include "zolvcore/network/protocol/control_port/safecookie.hpp"

#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "zolvcore/config/workspace.hpp"
#include "zolvcore/networks_handler/network_folder.hpp"

namespace zolvcore::network::protocol::control_port {
namespace {

// The daemon computes its proofs with these very bytes.
constexpr std::string_view server_to_controller_key = "Tor safe cookie authentication server-to-controller hash";
constexpr std::string_view controller_to_server_key = "Tor safe cookie authentication controller-to-server hash";
constexpr std::string_view daemon_run_key = "Zolvane daemon run";

constexpr std::size_t nonce_size = 32;

std::optional<std::string> token_value(std::string_view reply, std::string_view name) {
    for (const auto token : words(reply)) {
        if (token.starts_with(name)) return std::string{token.substr(name.size())};
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> make_client_nonce() {
    const auto nonce = random_bytes(nonce_size);
    if (!nonce) return fail(nonce.error());
    return to_ascii_upper(to_hex(*nonce));
}

std::string authchallenge_request(std::string_view client_nonce) {
    return fmt::format("authchallenge safecookie {}", client_nonce);
}

Result<Challenge> parse_authchallenge_reply(std::string_view reply) {
    reply = trim_end(reply);
    if (!reply.starts_with("250 AUTHCHALLENGE")) return fail("Unexpected AUTHCHALLENGE response: {}", in_quotes(reply));
    const auto server_hash = token_value(reply, "SERVERHASH=");
    if (!server_hash) return fail("Missing SERVERHASH in AUTHCHALLENGE response");
    const auto server_nonce = token_value(reply, "SERVERNONCE=");
    if (!server_nonce) return fail("Missing SERVERNONCE in AUTHCHALLENGE response");
    return Challenge{*server_hash, *server_nonce};
}

Result<std::string> safecookie_hmac(std::string_view key, std::string_view cookie, std::string_view client_nonce,
                                    std::string_view server_nonce) {
    const auto client = from_hex(trim(client_nonce));
    if (!client) return fail("Invalid client nonce hex: {}", client.error());
    const auto server = from_hex(trim(server_nonce));
    if (!server) return fail("Invalid server nonce hex: {}", server.error());
    const auto message = ByteWriter{}.text(cookie).bytes(*client).bytes(*server).take();
    return to_ascii_upper(to_hex(hmac_sha256(bytes_of(key), message)));
}

Result<std::string> answer_challenge(std::string_view cookie, std::string_view client_nonce,
                                     const Challenge& challenge) {
    const auto expected = safecookie_hmac(server_to_controller_key, cookie, client_nonce, challenge.server_nonce);
    if (!expected) return expected;
    if (!equal_secrets(bytes_of(*expected), bytes_of(to_ascii_upper(trim(challenge.server_hash))))) {
        return fail("SAFECOOKIE server hash verification failed");
    }
    const auto proof = safecookie_hmac(controller_to_server_key, cookie, client_nonce, challenge.server_nonce);
    if (!proof) return proof;
    return "AUTHENTICATE " + *proof;
}

namespace {

Task<Result<std::string>> read_cookie(const std::string& network) {
    const auto networks_folder = config::get_networks_folder();
    if (!networks_folder) co_return fail("Unable to retrieve networks folder: {}", networks_folder.error());

    const Path path = networks_handler::NetworkFolder{*networks_folder / network}.cookie_file();
    auto cookie = co_await blocking([&] { return read_file(path); });
    if (!cookie) co_return fail("Unable to read ZolvNet control auth cookie {}: {}", path, cookie.error());
    co_return std::move(*cookie);
}

}  // namespace

Task<Result<std::string>> safecookie_authenticate(std::string network, std::string client_nonce, Challenge challenge) {
    const auto cookie = co_await read_cookie(network);
    if (!cookie) co_return fail(cookie.error());
    co_return answer_challenge(*cookie, client_nonce, challenge);
}

Task<std::string> daemon_run_of(std::string network) {
    const auto cookie = co_await read_cookie(network);
    if (!cookie) co_return std::string{};
    co_return safecookie_hmac(daemon_run_key, *cookie, "", "").value_or(std::string{});
}

}  // namespace zolvcore::network::protocol::control_port
