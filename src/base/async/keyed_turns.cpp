#include "base/async/keyed_turns.hpp"

namespace base {

Task<KeyedTurns::Turn> KeyedTurns::take(std::uint64_t key) {
    std::erase_if(keys_, [](const auto& entry) { return entry.second.expired(); });
    auto& known = keys_[key];
    auto entry = known.lock();
    if (!entry) known = entry = std::make_shared<Key>();

    const std::size_t per_key = per_key_;
    co_await entry->changed.wait_until([&] {
        if (entry->taken >= per_key) return false;
        ++entry->taken;
        return true;
    });
    Key* const held = entry.get();
    co_return Turn{std::shared_ptr<void>(held, [entry = std::move(entry)](void*) {
        --entry->taken;
        entry->changed.notify_all();
    })};
}

}  // namespace base
