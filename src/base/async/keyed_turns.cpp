/*
 * Finds or makes the key's `Turns` under the map's lock, dropping expired entries first, and waits
 * only after unlocking.
 */
#include "base/async/keyed_turns.hpp"

namespace base {

Task<KeyedTurns::Turn> KeyedTurns::take(std::uint64_t key) {
    std::unique_lock lock{mutex_};
    std::erase_if(keys_, [](const auto& entry) { return entry.second.expired(); });
    auto& known = keys_[key];
    auto turns = known.lock();
    if (!turns) known = turns = std::make_shared<Turns>(per_key_);
    lock.unlock();
    return Turns::take(std::move(turns));
}

}  // namespace base
