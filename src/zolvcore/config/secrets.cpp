#include "zolvcore/config/secrets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/aead.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/x509.hpp"
#include "zolvcore/config/workspace.hpp"

namespace zolvcore::config {
namespace {

constexpr std::string_view key_name = "private-key-encryption";
constexpr std::string_view pem_label = "ZOLVANE ENCRYPTED PRIVATE KEY";
constexpr std::uint8_t format_version = 1;

Result<> make_private_folder(const Path& folder) {
    if (auto created = create_folders(folder); !created) return created;
    if (::chmod(folder.c_str(), 0700) != 0) return fail_errno();
    // A flushed file in a folder that is itself lost is lost too.
    return flush_folder(folder.parent_path());
}

}  // namespace

Result<Path> SecretStore::secret_file_path(std::string_view name) const {
    if (!is_alphanumeric_or(name, "_-")) return fail("Invalid secret name '{}'", name);
    if (!folder_) return folder_;
    return *folder_ / name;
}

Result<std::optional<Bytes>> SecretStore::read_secret_file(std::string_view name) const {
    const auto path = secret_file_path(name);
    if (!path) return fail(path.error());
    auto text = read_text_file(*path);
    if (!text && is_not_found(text.error())) return std::nullopt;
    if (!text) return fail("Unable to read secret file {}: {}", *path, text.error());

    auto secret = from_hex(trim(*text));
    wipe(*text);
    if (!secret) return fail("Secret file {} does not contain valid hex: {}", *path, secret.error());
    return std::move(*secret);
}

Result<> SecretStore::write_secret_file(std::string_view name, ByteView secret) const {
    const auto path = secret_file_path(name);
    if (!path) return fail(path.error());

    std::string text = to_hex(secret) + '\n';
    auto written = make_private_folder(*folder_);
    if (written) written = replace_file(*path, text, FileAccess::secret());
    wipe(text);
    if (!written) return fail("Unable to write secret file {}: {}", *path, written.error());
    return ok;
}

Result<ByteView> SecretStore::obtain_key(WhenMissing when_missing) {
    const std::lock_guard lock{mutex_};
    if (key_) return *key_;

    auto stored = read_secret_file(key_name);
    if (!stored) return fail(stored.error());
    if (auto& key = *stored) {
        if (key->size() != Aead::key_size) {
            return fail("Stored secret '{}' has invalid length {}", key_name, key->size());
        }
        return key_.emplace(std::move(*key));
    }
    if (when_missing == WhenMissing::fail) return fail("Stored secret '{}' was not found", key_name);

    auto key = random_bytes(Aead::key_size);
    if (!key) return fail(key.error());
    if (const auto written = write_secret_file(key_name, *key); !written) {
        // A key that got its name but was not flushed would be found, and trusted, by the next call.
        ::unlink((*folder_ / key_name).c_str());
        return fail(written.error());
    }
    return key_.emplace(std::move(*key));
}

Result<std::string> SecretStore::encrypt_private_key(std::string_view private_key) {
    const auto key = obtain_key(WhenMissing::create);
    if (!key) return fail(key.error());
    const auto nonce = random_bytes(Aead::nonce_size);
    if (!nonce) return fail(nonce.error());

    const auto sealed = Aead{AeadCipher::aes_256_gcm, *key, *nonce}.seal(bytes_of(private_key));
    if (!sealed) return fail("Unable to encrypt private key");
    return to_pem({std::string{pem_label}, ByteWriter{}.u8(format_version).bytes(*nonce).bytes(*sealed).take()},
                  "\r\n");
}

Result<std::string> SecretStore::decrypt_private_key(std::string_view method, std::string_view sealed) {
    const auto key = obtain_key(WhenMissing::fail);
    if (!key) return fail(key.error());
    if (method != private_key_encryption_method) return fail("Unsupported private key encryption method '{}'", method);

    const auto block = parse_pem(sealed);
    if (!block) return fail("Unable to parse encrypted private key PEM: {}", block.error());
    if (block->label != pem_label) return fail("Unexpected encrypted private key PEM tag");

    ByteReader payload{block->contents};
    const auto version = payload.u8();
    const auto nonce = payload.take(Aead::nonce_size);
    if (!nonce || payload.empty()) return fail("Encrypted private key PEM payload is too short");
    if (version != format_version) return fail("Unsupported encrypted private key PEM version");

    const auto opened = Aead{AeadCipher::aes_256_gcm, *key, *nonce}.open(payload.rest());
    if (!opened) return fail("Unable to decrypt private key");
    const std::string_view text = text_of(*opened);
    if (const auto valid = check_utf8(text); !valid) {
        return fail("Decrypted private key is not UTF-8: {}", valid.error());
    }
    return std::string{text};
}

Result<Path> secrets_folder() {
    const auto workspace = get_workspace_folder();
    if (!workspace) return fail("Unable to resolve the workspace folder: {}", workspace.error());
    return *workspace / "secrets";
}

SecretStore& secret_store() {
    static SecretStore store{secrets_folder()};
    return store;
}

}  // namespace zolvcore::config
