// Loads the keys of a network's tenants into its daemon again, and has it drop the others.
//
// When every tenant has its manager's list, all keys go under one flag and one command clears the whole daemon.
// Otherwise each tenant that has its list is done by itself, and the keys of the rest are left until theirs arrives.
#pragma once

#include <string>

#include "user_agent/prelude.hpp"

namespace user_agent::event_handler::control {

/// Both fail only when the random source does. Hold no access.
Task<Result<>> resync_user_private_keys(std::string network);
Task<Result<>> resync_service_public_keys(std::string network);

}  // namespace user_agent::event_handler::control
