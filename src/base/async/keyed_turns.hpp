// At most so many tasks at once at something for each key, such as the searches made for the clients of one user, so
// that a key with many waiting holds up only itself. A key costs nothing once nobody holds or waits for one of its
// turns. Safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/async/turns.hpp"

namespace base {

class KeyedTurns {
public:
    using Turn = Turns::Turn;

    explicit KeyedTurns(std::size_t per_key) : per_key_(per_key) {}

    /// Waits for a free turn of the key; the turns of other keys are never waited for.
    Task<Turn> take(std::uint64_t key);

private:
    const std::size_t per_key_;
    std::mutex mutex_;
    /// Alive while a turn of the key is held or waited for.
    std::map<std::uint64_t, std::weak_ptr<Turns>> keys_;
};

}  // namespace base
