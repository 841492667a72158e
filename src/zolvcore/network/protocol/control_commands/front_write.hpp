// How a network's front command reaches its daemon: the held keys' record that names its key is on disk first.
//
// The steps are the caller's; their order is this file's, the same for the commands connection and for a test that
// drives a queue against a model daemon and a disk that fails. `claim` takes the front under the queue's lock, with the
// record due before it (`CommandQueue::record_due_before_front`) and the unsent commands of a quiet time; `drop` runs
// what those leave to be done; `save` puts the record on disk and tells the queue once it is there; `settle` tells the
// queue how the save fared and says whether the front is still to go (a key whose record could not be saved is held
// back, and the commands behind it go); `send` writes it. A key goes out only once a save of a record naming it has
// ended well, so that a process killed at any moment leaves the next one a record of every key that the daemon may
// hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zolvcore/network/protocol/control_commands/command_queue.hpp"

namespace zolvcore::network::protocol::control_commands {

struct ClaimedFront {
    /// Empty when nothing is to be written now.
    std::optional<std::string> command;
    std::uint64_t sequence = 0;
    std::vector<CurrentCommand> quiet;
    /// To be on disk before the command goes out.
    std::optional<HeldRecord> record;
    std::string network;
};

/// `Steps::Done` is the coroutine type of the caller's steps, such as `Task<>`.
template <class Steps>
typename Steps::Done write_front(Steps steps) {
    while (true) {
        auto claimed = co_await steps.claim();
        co_await steps.drop(std::move(claimed.quiet));
        if (!claimed.command) co_return;
        if (claimed.record) {
            const bool saved = co_await steps.save(claimed);
            // The next command may be due, such as a withdrawal behind a key that was held back.
            if (!co_await steps.settle(claimed, saved)) continue;
        }
        co_return co_await steps.send(std::move(claimed));
    }
}

}  // namespace zolvcore::network::protocol::control_commands
