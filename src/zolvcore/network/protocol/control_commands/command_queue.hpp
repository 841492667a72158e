// The commands that wait for one daemon. The queue belongs to the network, so it outlives reconnections.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "zolvcore/state.hpp"

namespace zolvcore::network::protocol::control_commands {

/// Runs once, on the connection's task and with no access held, with the whole reply and its line ends.
using ReplyCallback = std::function<Task<>(ConnectionHandle connection, std::string reply)>;

struct CurrentCommand {
    std::string raw_command;  ///< Without its line end.
    ReplyCallback reply_callback;
};

/// A command stays at the front until its reply is complete.
using CommandQueue = std::deque<CurrentCommand>;

}  // namespace zolvcore::network::protocol::control_commands
