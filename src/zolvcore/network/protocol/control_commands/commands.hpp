// What the agent can tell a network's daemon, apart from onion services.
//
// Each call locks for itself, so hold no access. It returns once the command is in the network's queue, and never
// waits for the reply. It fails, with a record in the log and nothing queued, when there is no such network or an
// argument holds white space or a control character.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/async/channel.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::network::protocol::control_commands {

inline constexpr std::string_view enable_gateway_command = "ENABLE_ZOLVANE_GATEWAY";

// The keys of one synchronisation share a `flag`, and a CLEAR command drops those that carry another.

Task<Result<>> queue_add_pub_key(std::string network, std::string onion_address, std::string organisation_id,
                                 std::string username, std::string public_key, std::int64_t flag);
Task<Result<>> queue_del_pub_key(std::string network, std::string onion_address, std::string organisation_id,
                                 std::string username);
Task<Result<>> queue_del_pub_key_onion(std::string network, std::string onion_address);
/// For a service taken from one user: the daemon drops every user's public key for it, which the service's own list
/// still wants, so they are loaded again once it has.
Task<Result<>> queue_del_pub_key_onion_for_one_user(std::string network, std::string onion_address);
Task<Result<>> queue_clear_old_pub_keys_flag(std::string network, std::int64_t flag);
Task<Result<>> queue_clear_old_pub_keys_onion_flag(std::string network, std::string onion_address, std::int64_t flag);

Task<Result<>> queue_add_priv_key(std::string network, std::string onion_address, std::string organisation_id,
                                  std::string username, std::string private_key, std::int64_t flag);
Task<Result<>> queue_clear_old_priv_keys_flag(std::string network, std::int64_t flag);
Task<Result<>> queue_clear_old_priv_keys_username_org_flag(std::string network, std::string organisation_id,
                                                           std::string username, std::int64_t flag);

/// Keys under one flag and the clears of that flag, such as a grant's: queued as one unit by `queue_key_pass`, so that
/// no other command, a restatement's under a flag of its own above all, lands between the keys and their clear, which
/// would drop the restated keys.
class KeyPass {
public:
    void add_pub_key(const std::string& onion_address, const std::string& organisation_id, const std::string& username,
                     const std::string& public_key, std::int64_t flag);
    void clear_old_pub_keys_onion_flag(const std::string& onion_address, std::int64_t flag);
    void add_priv_key(const std::string& onion_address, const std::string& organisation_id, const std::string& username,
                      const std::string& private_key, std::int64_t flag);
    void clear_old_priv_keys_username_org_flag(const std::string& organisation_id, const std::string& username,
                                               std::int64_t flag);

private:
    friend Task<Result<>> queue_key_pass(std::string network, KeyPass pass);
    void push(Result<std::string> text);

    std::vector<std::string> lines_;
    /// The first command that could not be made; the others are queued all the same.
    std::optional<Error> failure_;
};

/// Fails when there is no such network, or when a command of the pass could not be made.
Task<Result<>> queue_key_pass(std::string network, KeyPass pass);

/// Makes the daemon's SOCKS5 port listen on the TUN interface's address too.
Task<Result<>> queue_enable_gateway(std::string network);
Task<Result<>> queue_enable_authentication(std::string network);
Task<Result<>> queue_disable_authentication(std::string network);
Task<Result<>> queue_set_conf(std::string network, std::string option, std::string value);

// The next two yield the end of a channel for the answer, which may be ignored. Wait on it with a deadline. It closes
// without an answer when the command was refused or the network is removed.

/// The answer is the number of built circuits.
Task<Receiver<std::uint64_t>> queue_get_circuits(std::string network);

/// Where a daemon writes its traceability log. Only the properties of the target are looked at.
struct TraceabilityLoggerConfig {
    std::string target;  ///< "console", "file" or "syslog".

    std::optional<std::string> path;             ///< May hold blanks.
    std::optional<std::string> filename_format;  ///< May hold blanks.
    std::optional<std::uint16_t> max_size;

    std::optional<std::string> address;
    std::optional<std::uint16_t> port;
    std::optional<std::string> protocol;
};

/// The answer is whether the daemon has accepted the configuration.
Task<Receiver<bool>> queue_configure_traceability_logger(std::string network, TraceabilityLoggerConfig config);

}  // namespace zolvcore::network::protocol::control_commands
