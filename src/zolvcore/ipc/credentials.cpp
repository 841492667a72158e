/*
 * Prepares what local clients need to connect: the mode from the settings, a random token, and a
 * certificate with its key. The token and the TLS files go through write_ipc_file, which readies
 * the folder first, and their creators yield a result only after the writing has succeeded.
 */
#include "zolvcore/ipc/credentials.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "zolvcore/config/workspace.hpp"
#include "zolvcore/ipc/tls.hpp"
#include "zolvcore/settings/settings.hpp"

namespace zolvcore::ipc {
namespace {

constexpr FileAccess readable_by_all{.mode = 0644, .follow_link = false};

Result<std::string> random_alphanumeric_token() {
    constexpr std::size_t length = 64;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

    std::string token;
    while (token.size() < length) {
        // Asks for just the bytes still missing, so the token cannot pass 64 characters; rejected
        // bytes cost another round. Byte 65 gives index 1, a B, while byte 190 gives 62 and is
        // dropped.
        const auto bytes = random_bytes(length - token.size());
        if (!bytes) return fail(bytes.error());
        // Six bits each. Folding the two values beyond the alphabet into it would favour two letters.
        for (const std::uint8_t byte : *bytes) {
            if (const std::size_t index = byte % 64; index < alphabet.size()) token += alphabet[index];
        }
    }
    return token;
}

Result<> write_ipc_file(std::string_view name, std::string_view content, FileAccess access) {
    const auto workspace = config::get_workspace_folder();
    if (!workspace) return fail(workspace.error());
    const Path folder = *workspace / "ipc";
    if (auto created = create_folders(folder); !created) return created;
    // Sets the mode on a folder that existed before, too, and regardless of the umask. Other users
    // need the execute bit to reach the files inside.
    if (::chmod(folder.c_str(), 0755) != 0) return fail_errno();
    return replace_file(folder / name, content, access);
}

}  // namespace

IpcMode read_encrypted_ipc_setting() {
    const auto path = settings::settings_file_path();
    const auto document = parse_json(path ? read_text_file(*path).value_or("") : "");
    // A missing member does not equal false, so it means encrypted as well.
    return document && bool_member(*document, "encrypted_ipc") == false ? IpcMode::cleartext : IpcMode::encrypted;
}

Result<std::string> create_ipc_token() {
    const auto token = random_alphanumeric_token();
    if (!token) return token;
    // The newline goes into the file only; the returned token is without it.
    const auto written = write_ipc_file("ipc.token", *token + '\n', readable_by_all);
    return written ? token : fail(written.error());
}

Result<TlsServer> load_ipc_tls_config() {
    const auto material = generate_tls_material();
    if (!material) return fail(material.error());
    const auto& [certificate, key] = *material;

    auto written = write_ipc_file("ipc_cert.pem", certificate, readable_by_all);
    if (written) written = write_ipc_file("ipc_key.pem", key, FileAccess::secret());
    if (!written) return fail(written.error());
    // Built from the texts in memory, so the files are not read back.
    return TlsServer::from_pem(certificate, key);
}

}  // namespace zolvcore::ipc
