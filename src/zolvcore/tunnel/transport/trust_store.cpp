#include "zolvcore/tunnel/transport/trust_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/net/tls.hpp"

namespace zolvcore::tunnel {
namespace {

constexpr std::array usual_folders{"/etc/ssl", "/etc/pki/tls", "/usr/lib/ssl", "/usr/local/ssl"};
constexpr std::array usual_bundles{"cert.pem", "certs/ca-certificates.crt", "certs/ca-bundle.crt", "ca-bundle.pem"};
constexpr std::array usual_hashed_folders{"certs"};

std::optional<Path> path_in_environment(const char* variable) {
    const char* value = std::getenv(variable);
    return value ? std::optional<Path>{value} : std::nullopt;
}

std::optional<Path> first_existing(std::span<const char* const> names) {
    for (const Path folder : usual_folders) {
        for (const char* name : names) {
            if (path_exists(folder / name)) return folder / name;
        }
    }
    return std::nullopt;
}

/// A regular file, or a link to one, with a name such as "5ed36f99.0".
bool is_hashed_certificate(const Path& path) {
    const std::string name = path.filename();
    std::error_code unknown;
    return name.size() == 10 && from_hex(name.substr(0, 8)) && name[8] == '.' && name[9] >= '0' && name[9] <= '9' &&
           std::filesystem::is_regular_file(path, unknown);
}

Result<std::vector<Path>> system_bundles() {
    auto file = path_in_environment("SSL_CERT_FILE");
    auto folder = path_in_environment("SSL_CERT_DIR");
    if (!file && !folder) {
        file = first_existing(usual_bundles);
        folder = first_existing(usual_hashed_folders);
    }

    std::vector<Path> bundles;
    if (file) bundles.push_back(*file);
    if (folder) {
        const auto entries = list_folder(*folder);
        if (!entries) return fail("{}: {}", *folder, entries.error());
        std::ranges::copy_if(*entries, std::back_inserter(bundles), is_hashed_certificate);
    }
    return bundles;
}

}  // namespace

Result<std::vector<Bytes>> read_trusted_root_file(const Path& file) {
    const auto text = read_file(file);
    if (!text) return fail("Failed to open the root certificates in {}: {}", file, text.error());
    auto certificates = certificates_in_pem(*text);
    if (!certificates) return fail("Failed to read the root certificates in {}: {}", file, certificates.error());
    return certificates;
}

Result<std::vector<Bytes>> read_system_trust_store() {
    const auto unusable = [](const Error& error) { return fail("Failed to load the system trust store: {}", error); };
    const auto bundles = system_bundles();
    if (!bundles) return unusable(bundles.error());

    std::set<Bytes> roots;
    for (const Path& bundle : *bundles) {
        const auto certificates = read_trusted_root_file(bundle);
        if (!certificates) return unusable(certificates.error());
        roots.insert(certificates->begin(), certificates->end());
    }
    return std::vector<Bytes>{roots.begin(), roots.end()};
}

}  // namespace zolvcore::tunnel
