// System services, through the machine's service manager: systemd where it is the running init, otherwise OpenRC
// where `rc-service` is in PATH.
//
// Nothing here logs, retries or keeps state. A name or a path that a service file or a command would read as more than
// plain text is refused before anything is written or run.
#pragma once

#include <string>
#include <vector>

#include "base/files.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::system {

/// A service that runs as root, starts at boot and is restarted 5 seconds after it fails.
struct ServiceDefinition {
    std::string name;
    Path program;
    std::vector<std::string> arguments;
};

/// Replaces an earlier definition of the same name. Does not start the service.
Task<Result<>> install_service(ServiceDefinition definition);
Task<Result<>> start_service(std::string name);
Task<Result<>> stop_service(std::string name);
/// Does not stop the service. Forgets that it failed, where the manager keeps such a record.
Task<Result<>> uninstall_service(std::string name);

Result<std::string> systemd_unit(const ServiceDefinition& definition);
Result<std::string> openrc_script(const ServiceDefinition& definition);

}  // namespace zolvcore::system
