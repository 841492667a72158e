// A network's daemon as its control port's words describe it, for the tests that drive the agent against one.
//
// It knows each word by what it does to the keys, settings and onion services that a daemon holds, and nothing of how
// the agent keeps its own account of them: it shares no type, parser or rule with the agent. A reply is either 250 with
// the command carried out, or a refusal that changes nothing. It can be told to refuse any command with any code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace model {

/// Whose key: the onion service's address (with ".onion"), the organisation, the user.
struct Owner {
    std::string onion;
    std::string organisation;
    std::string user;
    auto operator<=>(const Owner&) const = default;
};

struct Key {
    std::string key;
    std::int64_t flag = 0;
    bool operator==(const Key&) const = default;
};

/// Where an onion service forwards, and the key that names it.
struct OnionService {
    std::string key;
    std::uint16_t front_port = 0;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const OnionService&) const = default;
};

class Daemon {
public:
    std::map<Owner, Key> private_keys;
    std::map<Owner, Key> public_keys;
    /// By service id, the address without ".onion".
    std::map<std::string, OnionService> services;
    bool gateway = false;
    std::optional<bool> authentication;
    /// SETCONF's options, by name.
    std::map<std::string, std::string> options;
    /// Tells one run of the daemon from the next.
    int run = 0;

    /// Carries out one line, without its line end, and yields the whole reply with its line ends.
    std::string execute(std::string_view line);
    /// Refuses the line with `code`, as the daemon does when it will not carry it out: nothing changes.
    static std::string refuse(int code);

    /// The keys that the last line took out, public and private.
    const std::set<Owner>& last_withdrawn_private() const { return withdrawn_private_; }
    const std::set<Owner>& last_withdrawn_public() const { return withdrawn_public_; }

    /// Forgets everything, as a new process of the daemon does.
    void restart();

    /// The service id that the daemon derives from a key.
    static std::string service_id_of(std::string_view key);

private:
    std::optional<std::string> carry_out(std::string_view line);

    int made_ = 0;
    std::set<Owner> withdrawn_private_;
    std::set<Owner> withdrawn_public_;
};

}  // namespace model
