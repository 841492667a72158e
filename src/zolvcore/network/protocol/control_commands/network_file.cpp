#include "zolvcore/network/protocol/control_commands/network_file.hpp"

#include "base/async/runtime.hpp"
#include "zolvcore/networks_handler/network_folder.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

Result<Path> path_of(const std::string& network, const NetworkFile& file) {
    const auto folder = networks_handler::validated_network_folder(network);
    if (!folder) return fail(folder.error());
    return folder->path / file.name;
}

}  // namespace

Task<Result<std::optional<std::string>>> read_network_file(std::string network, NetworkFile file) {
    const auto path = path_of(network, file);
    auto text = path ? co_await blocking([&]() -> Result<std::optional<std::string>> {
        if (!path_exists(*path)) return std::nullopt;
        auto read = read_file(*path);
        if (!read) return fail(read.error());
        return std::optional{std::move(*read)};
    })
                     : Result<std::optional<std::string>>{fail(path.error())};
    if (!text) file.log.error("Unable to read {} of network {}: {}", file.holds, network, text.error());
    co_return text;
}

Task<Result<>> replace_network_file(std::string network, NetworkFile file, std::string text) {
    const auto path = path_of(network, file);
    auto replaced =
        path ? co_await blocking([&] { return replace_file(*path, text, file.access); }) : Result<>{fail(path.error())};
    if (!replaced) file.log.error("Unable to save {} of network {}: {}", file.holds, network, replaced.error());
    co_return replaced;
}

}  // namespace zolvcore::network::protocol::control_commands
