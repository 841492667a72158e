#include "zolvcore/network/protocol/control_commands/sync_flag.hpp"

#include "base/crypto.hpp"

namespace zolvcore::network::protocol::control_commands {

Result<std::int64_t> draw_sync_flag() {
    while (true) {
        const auto bytes = random_bytes(sizeof(std::int64_t));
        if (!bytes) return fail(bytes.error());
        if (const auto flag = *ByteReader{*bytes}.u64(); flag != 0) return static_cast<std::int64_t>(flag);
    }
}

Result<std::int64_t> draw_positive_sync_flag() {
    while (true) {
        if (auto flag = draw_sync_flag(); !flag || *flag > 0) return flag;
    }
}

}  // namespace zolvcore::network::protocol::control_commands
