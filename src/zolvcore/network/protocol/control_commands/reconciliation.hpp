// The commands that tell a daemon again what its answers left undone: what it may hold and should not, what it should
// hold and has refused, and the settings that it has not taken.
//
// A user's private keys are set right by a pass of her own (her keys again under a new flag, then the withdrawal of
// those without it), a service's public keys one by one. Owners and services that only an earlier process told the
// daemon of are left to a login's pass, which knows whether their tenants are still waiting for their lists, until a
// command names them (the queue's `confirm`): from then on they are anyone's, so a refusal of the pass's withdrawal is
// asked for again after its pause, with no login. Keys of
// which nothing is known, the earlier process's record unread, are set right by a pass of the whole network, and what
// held knows is withdrawn after it all the same, in case the daemon refuses that pass. Plain data, for any thread.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zolvcore/network/protocol/control_commands/daemon_state.hpp"
#include "zolvcore/network/protocol/control_commands/sync_flag.hpp"

namespace zolvcore::network::protocol::control_commands {

/// Owners (organisation, user) and services whose keys are held only by an earlier process's word, and the keys whose
/// answer was lost with its connection: held for withdrawing them, not to be counted on for serving.
struct Unconfirmed {
    std::set<std::pair<std::string, std::string>> owners;
    std::set<std::string> services;
    std::set<KeyName> perhaps_public_keys;
    std::set<KeyName> perhaps_private_keys;
    /// The earlier process's record could not be read, or said that it could not read its own: the daemon may hold any
    /// key of the kind, of anyone, until a withdrawal of all the network's keys of that kind has been carried out.
    bool any_public_key = false;
    bool any_private_key = false;
};

/// In the order in which they are to be written; empty when the two agree, or no flag can be drawn.
std::vector<std::string> difference_of(const DaemonState& wanted, const DaemonState& held,
                                       const Unconfirmed& unconfirmed, SyncFlags& flags);

/// The part of the difference that withdraws what the daemon may hold and nothing wants (or a key held under another
/// text than the wanted one): the passes of the owners who have such keys, which load their wanted keys again under the
/// pass's flag, the services' keys one by one, and the whole network's passes when any key may be held. Nothing that
/// only adds.
std::vector<std::string> withdrawals_of(const DaemonState& wanted, const DaemonState& held,
                                        const Unconfirmed& unconfirmed, SyncFlags& flags);

}  // namespace zolvcore::network::protocol::control_commands
