// The onion services that a network's daemon may hold for each service tenant, kept in the network's folder, so that a
// later run deletes what this one may have made and no record wants.
//
// The copy on disk follows each tenant's ledger (`OnionLedger::may_hold`): an address is written there before the
// ADD_ONION that may make it is written, and leaves once the daemon has answered its deletion (one that a command
// written before may still make, once it has been asked again after a pause), or refused to make it.
// What the file held when this run first read it is left over from an earlier run: it stays on disk until it is
// adopted, once, at a login of the network's daemon. A tenant's own record (its file's address) is the copy of the
// service that it serves. What this run has of the file lives in the network's home (`NetworkOnions`), beside the
// tenants' machines, and goes with the network. For the agent strand only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zolvcore/network/protocol/control_commands/onion_machine.hpp"

namespace zolvcore::network::protocol::control_commands {

/// Writes the tenant's addresses as its ledger has them now, and `about_to_make` if not empty, when they changed or the
/// last write failed, and returns once they are on disk. A failure has been logged; what the ledger holds is unchanged
/// by it.
Task<Result<>> keep_held_on_disk(OnionTurn& turn, std::string about_to_make = {});

/// What an earlier run may have left in the network's daemon, by tenant name; each tenant is handed out once. The
/// caller takes what it adopts into the tenant's ledger and keeps it on disk from there.
Task<std::map<std::string, std::vector<std::string>>> take_left_over_onion_services(std::string network);

/// Lets the tenant's left-over addresses go from the file, once its ledger holds those still wanted.
Task<> adopt_left_over(OnionTurn& turn);

}  // namespace zolvcore::network::protocol::control_commands
