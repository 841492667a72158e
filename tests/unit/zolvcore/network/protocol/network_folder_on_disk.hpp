// A network's folder in the test program's workspace, where the onion services' record is saved before a publication
// goes out; made for a test and gone at its end.
#pragma once

#include <filesystem>
#include <string>

#include "zolvcore/networks_handler/network_folder.hpp"

namespace zolvcore::network::protocol {

class NetworkFolderOnDisk {
public:
    explicit NetworkFolderOnDisk(const std::string& network, bool made = true)
        : path_(networks_handler::validated_network_folder(network)->path) {
        if (made) make();
    }
    NetworkFolderOnDisk(const NetworkFolderOnDisk&) = delete;
    NetworkFolderOnDisk& operator=(const NetworkFolderOnDisk&) = delete;
    ~NetworkFolderOnDisk() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const Path& path() const { return path_; }
    void make() const { std::filesystem::create_directories(path_); }

private:
    Path path_;
};

}  // namespace zolvcore::network::protocol
