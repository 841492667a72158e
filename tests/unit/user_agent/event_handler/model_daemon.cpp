/*
 * Answers one control-port line at a time from maps held in memory and returns the reply as text.
 * execute empties the record of withdrawn keys, then carry_out splits the line into a word and
 * arguments and tries the known words in turn. A branch checks its arguments before it writes, so
 * a refused line leaves keys, services and settings as they were. An empty result from carry_out
 * becomes the 512 reply; other refusals come back as ready text.
 */
#include "model_daemon.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace model {
namespace {

constexpr std::string_view ok = "250 OK\r\n";
constexpr std::string_view onion_suffix = ".onion";

/// The words after the first, split at each single space: an empty argument is two spaces in a row.
std::vector<std::string_view> arguments_of(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto space = line.find(' ', start);
        // With no space left, the count runs past the end and substr cuts it to the rest of the
        // line. The push comes before the break, so even an empty line yields one part.
        parts.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return parts;
}

template <class Number>
std::optional<Number> number_of(std::string_view text) {
    Number value{};
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be the number: "80x" stops early, and 70000 does not fit a 16-bit
    // port, so both give nothing.
    if (fault != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

/// A generation flag: any number but 0.
std::optional<std::int64_t> flag_of(std::string_view text) {
    const auto flag = number_of<std::int64_t>(text);
    if (!flag || *flag == 0) return std::nullopt;
    return flag;
}

/// "Port=<front port>,<host>:<port>".
std::optional<OnionService> ports_of(std::string_view text) {
    if (!text.starts_with("Port=")) return std::nullopt;
    text.remove_prefix(5);
    const auto comma = text.find(',');
    const auto colon = text.rfind(':');
    if (comma == std::string_view::npos || colon == std::string_view::npos || colon < comma) return std::nullopt;
    const auto front = number_of<std::uint16_t>(text.substr(0, comma));
    const auto port = number_of<std::uint16_t>(text.substr(colon + 1));
    const auto host = text.substr(comma + 1, colon - comma - 1);
    if (!front || *front == 0 || !port || host.empty()) return std::nullopt;
    return OnionService{.front_port = *front, .host = std::string{host}, .port = *port};
}

std::string syntax_error() {
    return Daemon::refuse(512);
}

}  // namespace

std::string Daemon::refuse(int code) {
    switch (code) {
        case 510: return "510 Unknown command\r\n";
        case 512: return "512 Bad arguments\r\n";
        case 513: return "513 Unknown argument\r\n";
        case 550: return "550 Refused\r\n";
        case 551: return "551 Internal fault\r\n";
        case 552: return "552 No such entity\r\n";
        case 553: return "553 Bad value\r\n";
        default: return fmt::format("{} Refused\r\n", code);
    }
}

std::string Daemon::service_id_of(std::string_view key) {
    // Any stable function of the key will do; it looks like an address, 56 letters of base32.
    constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
    std::string id;
    std::uint64_t hash = 14695981039346656037ull;
    for (int round = 0; id.size() < 56; ++round) {
        // The hash carries over from round to round, and each round yields eight letters from its
        // low 40 bits, five bits a letter, so seven rounds fill the 56. The cast keeps bytes above
        // 127 from being sign-extended where char is signed.
        for (const char c : key) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        hash = (hash ^ static_cast<std::uint64_t>(round)) * 1099511628211ull;
        for (int i = 0; i < 8 && id.size() < 56; ++i) id.push_back(alphabet[(hash >> (5 * i)) & 31]);
    }
    return id;
}

void Daemon::restart() {
    // Both counters are read before the reset wipes them. They go into generated keys, so a key
    // made after a restart does not repeat an earlier one.
    const int next = run + 1;
    const int made = made_;
    *this = {};
    run = next;
    made_ = made;
}

std::string Daemon::execute(std::string_view line) {
    withdrawn_private_.clear();
    withdrawn_public_.clear();
    if (auto reply = carry_out(line)) return std::move(*reply);
    return syntax_error();
}

/// Nothing for a line whose arguments do not fit its word.
std::optional<std::string> Daemon::carry_out(std::string_view line) {
    const auto parts = arguments_of(line);
    const auto word = parts.front();
    const std::vector<std::string_view> a{parts.begin() + 1, parts.end()};
    // Reads three arguments in a row without a bounds check: the branch has to check the count
    // first.
    const auto owner = [&](std::size_t first) {
        return Owner{std::string{a[first]}, std::string{a[first + 1]}, std::string{a[first + 2]}};
    };
    const auto drop = [](std::map<Owner, Key>& keys, std::set<Owner>& withdrawn, auto&& which) {
        for (auto key = keys.begin(); key != keys.end();) {
            if (which(key->first, key->second)) {
                withdrawn.insert(key->first);
                key = keys.erase(key);
            } else {
                ++key;
            }
        }
    };

    if (word == "ADD_ZOLVANE_PUB_KEY" || word == "ADD_ZOLVANE_PRIV_KEY") {
        const auto flag = a.size() == 5 ? flag_of(a[4]) : std::nullopt;
        // A wrong count also leaves the flag empty, so a[3] is read only when there are five
        // arguments. A key already held under the same owner is replaced and not counted as
        // withdrawn.
        if (!flag || a[3].empty()) return std::nullopt;
        (word == "ADD_ZOLVANE_PUB_KEY" ? public_keys : private_keys)[owner(0)] = {std::string{a[3]}, *flag};
        return std::string{ok};
    }
    if (word == "DEL_ZOLVANE_PUB_KEY") {
        if (a.size() != 3) return std::nullopt;
        const auto name = owner(0);
        drop(public_keys, withdrawn_public_, [&](const Owner& held, const Key&) { return held == name; });
        return std::string{ok};
    }
    // The public keys of one service, all of them.
    if (word == "DEL_ZOLVANE_PUB_KEY_ONION") {
        if (a.size() != 1) return std::nullopt;
        drop(public_keys, withdrawn_public_, [&](const Owner& held, const Key&) { return held.onion == a[0]; });
        return std::string{ok};
    }
    if (word == "CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG" || word == "CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG") {
        const auto flag = a.size() == 1 ? flag_of(a[0]) : std::nullopt;
        if (!flag) return std::nullopt;
        const bool is_public = word == "CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG";
        // Flags are compared for difference, not age: clearing with 7 drops keys flagged 5 and 9
        // alike.
        drop(is_public ? public_keys : private_keys, is_public ? withdrawn_public_ : withdrawn_private_,
             [&](const Owner&, const Key& held) { return held.flag != *flag; });
        return std::string{ok};
    }
    if (word == "CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG") {
        const auto flag = a.size() == 2 ? flag_of(a[1]) : std::nullopt;
        if (!flag) return std::nullopt;
        drop(public_keys, withdrawn_public_,
             [&](const Owner& held, const Key& key) { return held.onion == a[0] && key.flag != *flag; });
        return std::string{ok};
    }
    // The organisation first, then the user, as the agent writes them.
    if (word == "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG") {
        const auto flag = a.size() == 3 ? flag_of(a[2]) : std::nullopt;
        if (!flag) return std::nullopt;
        drop(private_keys, withdrawn_private_, [&](const Owner& held, const Key& key) {
            return held.organisation == a[0] && held.user == a[1] && key.flag != *flag;
        });
        return std::string{ok};
    }
    if (word == "ENABLE_ZOLVANE_GATEWAY" || word == "ENABLE_ZOLVANE_AUTHENTICATION" ||
        word == "DISABLE_ZOLVANE_AUTHENTICATION") {
        if (!a.empty()) return std::nullopt;
        if (word == "ENABLE_ZOLVANE_GATEWAY") {
            gateway = true;
        } else {
            // Stays empty until one of the two words arrives, which keeps "never told" apart from
            // "switched off".
            authentication = word == "ENABLE_ZOLVANE_AUTHENTICATION";
        }
        return std::string{ok};
    }
    if (word == "SETCONF") {
        // Split at the first equals sign: "A=b=c" sets A to "b=c", and "A=" sets it to an empty
        // value.
        const auto equals = a.size() == 1 ? a[0].find('=') : std::string_view::npos;
        if (equals == std::string_view::npos || equals == 0) return std::nullopt;
        options[std::string{a[0].substr(0, equals)}] = std::string{a[0].substr(equals + 1)};
        return std::string{ok};
    }
    if (word == "ADD_ONION") {
        if (a.size() != 3 || a[1] != "Flags=Detach") return std::nullopt;
        auto service = ports_of(a[2]);
        if (!service) return std::nullopt;
        const bool is_new = a[0] == "NEW:ED25519-V3";
        // The prefix is 11 characters long, so a size of 11 means that no key follows it.
        if (!is_new && (!a[0].starts_with("ED25519-V3:") || a[0].size() == 11)) return refuse(513);
        service->key = is_new ? fmt::format("K{}x{}", run, ++made_) : std::string{a[0].substr(11)};
        const auto id = service_id_of(service->key);
        // The id depends on the key alone, so a key already in use is refused even with other
        // ports, and the service that holds it is kept.
        if (services.contains(id)) return refuse(550);
        services[id] = *service;
        const auto key_line = is_new ? fmt::format("250-PrivateKey=ED25519-V3:{}\r\n", service->key) : std::string{};
        return fmt::format("250-ServiceID={}\r\n{}{}", id, key_line, ok);
    }
    if (word == "DEL_ONION") {
        // The id is expected bare: with the suffix on it the line counts as malformed and gets
        // 512, not 552.
        if (a.size() != 1 || a[0].ends_with(onion_suffix)) return std::nullopt;
        if (services.erase(std::string{a[0]}) == 0) return refuse(552);
        return std::string{ok};
    }
    if (line == "getinfo circuit-status") return fmt::format("250+circuit-status=\r\n1 BUILT\r\n.\r\n{}", ok);
    return refuse(510);
}

}  // namespace model
