#include "zolvcore/system/device_identifier.hpp"

#include "base/crypto.hpp"
#include "build_settings.hpp"
#include "support/support.hpp"

using namespace zolvcore;
using namespace zolvcore::system;

TEST(DeviceIdentifier, IsTheKeyedDigestOfTheTrimmedMachineIdAndIsSetOnce) {
    const support::TemporaryFolder folder;
    EXPECT_FALSE(derive_device_identifier(folder / "missing"));
    EXPECT_EQ(device_identifier(), std::nullopt);

    EXPECT_TRUE(derive_device_identifier(folder.write("id", "  0123abcd\n")));
    EXPECT_TRUE(derive_device_identifier(folder.write("id", "0123abcd")));
    EXPECT_FALSE(derive_device_identifier(folder.write("id", "another")));
    EXPECT_EQ(device_identifier(),
              to_hex(hmac_sha256(bytes_of(build_settings::application_key), bytes_of("0123abcd"))));
}
