// Runs other programs: with an argument vector, never through a shell, and never for ever.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "base/files.hpp"

namespace base {

struct Command {
    std::vector<std::string> arguments;  ///< The program, looked up in PATH, then its arguments.
    std::string input;
    Duration time_limit = 120s;  ///< The program is killed when it is reached.
};

struct CommandOutput {
    int status = 0;  ///< The exit status, or 128 plus the signal that ended the program.
    std::string output;
    std::string errors;

    bool succeeded() const { return status == 0; }
};

/// Fails when the program cannot be started or reaches its time limit; a non-zero status is not a failure here.
Task<Result<CommandOutput>> run_command(Command command);

/// The first executable file of that name in PATH.
std::optional<Path> find_program(std::string_view name);

}  // namespace base
