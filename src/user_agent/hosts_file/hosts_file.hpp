// The agent's block in /etc/hosts: one marked line for each domain name of the service table.
//
// Every unmarked line survives a rewrite. The file is replaced in one step, with its mode and owner, and is written in
// place only where it cannot be replaced, as on a bind mount.
#pragma once

#include "base/files.hpp"
#include "user_agent/prelude.hpp"

namespace user_agent::hosts_file {

/// Rewrites the block from the table as it is when this call's turn comes; a failure is logged. For the agent strand,
/// with no access held.
Task<> update_hosts_file(Path path = "/etc/hosts");

}  // namespace user_agent::hosts_file
