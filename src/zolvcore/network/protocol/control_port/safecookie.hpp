// The SAFECOOKIE login of a daemon's control port. Each side proves that it can read the daemon's cookie file, which
// is never sent, kept or logged. Nothing here logs: the caller reports the failures.
#pragma once

#include <string>
#include <string_view>

#include "zolvcore/prelude.hpp"

namespace zolvcore::network::protocol::control_port {

/// The daemon's half of the exchange, as it was received.
struct Challenge {
    std::string server_hash;
    std::string server_nonce;
};

/// 32 random bytes in upper-case hexadecimal.
Result<std::string> make_client_nonce();

/// The line that opens the login, without its line end.
std::string authchallenge_request(std::string_view client_nonce);

Result<Challenge> parse_authchallenge_reply(std::string_view reply);

/// HMAC-SHA256 over the cookie and the two decoded nonces, in upper-case hexadecimal.
Result<std::string> safecookie_hmac(std::string_view key, std::string_view cookie, std::string_view client_nonce,
                                    std::string_view server_nonce);

/// The AUTHENTICATE line, without its line end. Fails unless the daemon has proved that it knows the cookie.
Result<std::string> answer_challenge(std::string_view cookie, std::string_view client_nonce,
                                     const Challenge& challenge);

/// `answer_challenge` with the network's cookie file.
Task<Result<std::string>> safecookie_authenticate(std::string network, std::string client_nonce, Challenge challenge);

/// Tells one run of the network's daemon from another, by the cookie that each run writes afresh, without revealing
/// it. Empty when the cookie cannot be read, which tells nothing: not a new run.
Task<std::string> daemon_run_of(std::string network);

}  // namespace zolvcore::network::protocol::control_port
