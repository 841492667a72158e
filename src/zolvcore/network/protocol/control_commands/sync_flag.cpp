#include "zolvcore/network/protocol/control_commands/sync_flag.hpp"

#include <limits>

#include "base/crypto.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

constexpr std::uint64_t flag_count = std::numeric_limits<std::int64_t>::max();

}  // namespace

Result<std::int64_t> SyncFlags::draw() {
    if (draws_ == 0) {
        const auto bytes = random_bytes(sizeof(std::uint64_t));
        if (!bytes) return fail(bytes.error());
        start_ = *ByteReader{*bytes}.u64() % flag_count;
    }
    const auto offset = (start_ + draws_ % flag_count) % flag_count;
    ++draws_;
    return static_cast<std::int64_t>(offset + 1);
}

std::optional<std::uint64_t> SyncFlags::index_of(std::int64_t flag) const {
    if (flag <= 0 || draws_ == 0) return std::nullopt;
    const auto offset = static_cast<std::uint64_t>(flag) - 1;
    const auto index = (offset + flag_count - start_) % flag_count;
    if (index >= draws_) return std::nullopt;
    return index;
}

SyncFlags& sync_flags() {
    static SyncFlags flags;
    return flags;
}

Result<std::int64_t> draw_sync_flag() {
    return sync_flags().draw();
}

Result<std::int64_t> draw_positive_sync_flag() {
    return sync_flags().draw();
}

}  // namespace zolvcore::network::protocol::control_commands
