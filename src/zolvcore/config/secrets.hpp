// Seals the private keys of tenant files under a key that never leaves this machine.
//
// That key is a file in the secrets folder. It is on disk before anything is sealed with it, and an existing file is
// never overwritten, however damaged. Every call may block, and is safe on any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::config {

/// The value of a tenant file's "private_key_encryption_method".
inline constexpr std::string_view private_key_encryption_method = "aes-256";

class SecretStore {
public:
    /// Without a folder, every operation fails with the reason why there is none.
    explicit SecretStore(Result<Path> folder) : folder_(std::move(folder)) {}

    /// Nothing when the secret does not exist.
    Result<std::optional<Bytes>> read_secret_file(std::string_view name) const;
    Result<> write_secret_file(std::string_view name, ByteView secret) const;

    /// A PEM block, different at every call. Creates the machine's key if there is none.
    Result<std::string> encrypt_private_key(std::string_view private_key);
    Result<std::string> decrypt_private_key(std::string_view method, std::string_view sealed);

private:
    enum class WhenMissing : std::uint8_t { fail, create };

    Result<Path> secret_file_path(std::string_view name) const;
    /// The view stays valid: once there, the key is never changed, moved or copied.
    Result<ByteView> obtain_key(WhenMissing when_missing);

    const Result<Path> folder_;
    std::mutex mutex_;
    std::optional<Bytes> key_;
};

Result<Path> secrets_folder();

/// The store of the workspace's secrets folder.
SecretStore& secret_store();

}  // namespace zolvcore::config
