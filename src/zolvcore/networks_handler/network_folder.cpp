#include "zolvcore/networks_handler/network_folder.hpp"

#include "zolvcore/config/workspace.hpp"
#include "zolvcore/networks_handler/network_identifier.hpp"

namespace zolvcore::networks_handler {

Result<NetworkFolder> validated_network_folder(std::string_view identifier) {
    if (const auto valid = check_network_identifier(identifier); !valid) return fail(valid.error());
    const auto networks_folder = config::get_networks_folder();
    if (!networks_folder) return fail(networks_folder.error());
    return NetworkFolder{*networks_folder / identifier};
}

}  // namespace zolvcore::networks_handler
