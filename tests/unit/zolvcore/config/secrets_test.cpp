#include "zolvcore/config/secrets.hpp"

#include "base/x509.hpp"
#include "support/support.hpp"

namespace zolvcore::config {
namespace {

using support::TemporaryFolder;
using testing::HasSubstr;

TEST(Secrets, ASealedKeyOpensAfterARestartButNotOnceAltered) {
    const TemporaryFolder folder;
    SecretStore before{folder / "secrets"};
    const std::string sealed = before.encrypt_private_key("the key").value();
    EXPECT_NE(before.encrypt_private_key("the key").value(), sealed);

    SecretStore after{folder / "secrets"};
    EXPECT_EQ(after.decrypt_private_key("aes-256", sealed).value(), "the key");

    const auto refusal = [&](void (*alter)(PemBlock&)) {
        PemBlock block = parse_pem(sealed).value();
        alter(block);
        return after.decrypt_private_key("aes-256", to_pem(block)).error().text;
    };
    EXPECT_EQ(refusal([](PemBlock& b) { b.label = "PRIVATE KEY"; }), "Unexpected encrypted private key PEM tag");
    EXPECT_EQ(refusal([](PemBlock& b) { b.contents.resize(13); }), "Encrypted private key PEM payload is too short");
    EXPECT_EQ(refusal([](PemBlock& b) { b.contents[0] = 2; }), "Unsupported encrypted private key PEM version");
    EXPECT_EQ(refusal([](PemBlock& b) { b.contents.resize(14); }), "Unable to decrypt private key");
    EXPECT_EQ(refusal([](PemBlock& b) { b.contents[13] ^= 1; }), "Unable to decrypt private key");
}

TEST(Secrets, OpeningCreatesNoKeyAndADamagedKeyIsNeverReplaced) {
    const TemporaryFolder folder;
    SecretStore store{folder.path()};
    EXPECT_EQ(store.decrypt_private_key("aes-256", "").error().text,
              "Stored secret 'private-key-encryption' was not found");
    EXPECT_TRUE(list_folder(folder.path())->empty());

    for (const auto& [content, error] :
         {std::pair{std::string(62, 'a'), "has invalid length 31"}, {"zz", "does not contain valid hex"}}) {
        const Path file = folder.write("private-key-encryption", content);
        EXPECT_THAT(store.encrypt_private_key("the key").error().text, HasSubstr(error));
        EXPECT_EQ(read_file(file).value(), content);
    }
}

}  // namespace
}  // namespace zolvcore::config
