// What a daemon may hold of the keys that let someone in, as it is kept on disk between the agent's processes.
//
// Only the keys' names are kept, never their texts, so that no secret lands on disk: a new process needs no more to
// withdraw what the last one loaded and no record wants any more. The record belongs to one run of the daemon; a
// daemon that has restarted holds none of it. A process that could not read its predecessor's record does not know all
// that the daemon holds either: its records say so, until it has withdrawn all the network's keys of the kind, so that
// the process after it does not trust the names alone. Plain data, for any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "zolvcore/network/protocol/control_commands/daemon_state.hpp"

namespace zolvcore::network::protocol::control_commands {

struct HeldRecord {
    /// As `control_port::daemon_run_of` tells it.
    std::string daemon_run;
    std::set<KeyName> public_keys;
    std::set<KeyName> private_keys;
    /// The daemon may also hold any other key of the kind, of anyone. Written only when true: a record without them
    /// names all that the daemon may hold, as records always did.
    bool any_public_key = false;
    bool any_private_key = false;

    bool operator==(const HeldRecord&) const = default;
};

/// The names of the keys in `held`, for that run.
HeldRecord record_of(const DaemonState& held, std::string daemon_run);

std::string to_text(const HeldRecord& record);
/// Fails on anything but a record that `to_text` could have written.
Result<HeldRecord> parse_held_record(std::string_view text);

/// No record was ever saved.
struct NoHeldRecord {};
/// A record is there, but it cannot be read or parsed: the daemon may hold any key.
struct UnknownHeldRecord {
    Error why;
};
using ReadBack = std::variant<NoHeldRecord, HeldRecord, UnknownHeldRecord>;

/// What a new process takes from the file's text as it was read: nothing when there is no file, which is what a
/// process that never loaded a key leaves.
ReadBack read_back(const Result<std::optional<std::string>>& text);

}  // namespace zolvcore::network::protocol::control_commands
