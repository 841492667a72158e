// The process entry: builds the runtime and runs the agent's main task on it.

#include "user_agent/user_agent/main.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/text.hpp"

namespace {

using namespace base;

Result<std::size_t> worker_count() {
    constexpr auto variable = "ZOLVANE_WORKER_THREADS";
    const char* text = std::getenv(variable);
    if (!text) return std::max(1U, std::thread::hardware_concurrency());
    const auto count = parse_integer<std::uint16_t>(text);
    if (!count || *count == 0) return fail("{} must be a number from 1 to 65535, not {}", variable, in_quotes(text));
    return *count;
}

Result<> build_runtime() {
    const auto workers = worker_count();
    return workers ? start_runtime(*workers) : fail(workers.error());
}

Task<> run_main_task(std::vector<std::string> arguments, int& status) {
    status = co_await user_agent::run_agent(std::move(arguments));
}

}  // namespace

int main(int argc, char** argv) {
    // The agent strand moves from thread to thread. With a heap for each, every one of them would grow to its peak.
    ::mallopt(M_ARENA_MAX, 1);

    int status = EXIT_FAILURE;
    if (const auto runtime = build_runtime()) {
        block_on(run_main_task({argv, argv + argc}, status));
    } else {
        std::cerr << "Failed building the Runtime: " << runtime.error().text << '\n';
    }
    exit_process(status);
}
