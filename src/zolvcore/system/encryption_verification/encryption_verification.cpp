#include "zolvcore/system/encryption_verification/encryption_verification.hpp"

#include <algorithm>

#include "base/async/runtime.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace zolvcore::system::encryption_verification {
namespace {

/// Both commands answer at once unless a device hangs, and the manager is waiting.
constexpr Duration command_time_limit = 5s;

/// Empty unless the program succeeds.
Task<std::string> run_command_output(std::vector<std::string> arguments) {
    const auto result = co_await run_command({.arguments = std::move(arguments), .time_limit = command_time_limit});
    if (!result || !result->succeeded()) co_return "";
    co_return to_utf8_lossy(result->output);
}

bool is_crypt_type(std::string_view line) {
    return to_ascii_lower(trim(line)) == "crypt";
}

bool is_mapping(std::string_view line) {
    line = trim(line);
    return !line.empty() && !line.starts_with('#');
}

}  // namespace

Task<bool> is_root_encrypted(Path crypttab) {
    const std::string source{trim(co_await run_command_output({"findmnt", "-no", "SOURCE", "/"}))};
    if (source.empty()) co_return false;

    const auto types = co_await run_command_output({"lsblk", "-nso", "TYPE", source});
    if (std::ranges::any_of(lines(types), is_crypt_type)) co_return true;

    const auto table = co_await blocking([&] { return read_text_file(crypttab).value_or(""); });
    co_return std::ranges::any_of(lines(table), is_mapping);
}

}  // namespace zolvcore::system::encryption_verification
