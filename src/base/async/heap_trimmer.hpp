// Gives the heap's free memory back to the system a moment after large frees. The heap keeps what is freed for later
// allocations and gives back by itself only what lies at its top, so after a flood of long messages most of what their
// parses held stays resident. A trim walks the whole heap while every thread's allocations wait for it, so it comes
// once the frees have paused, not after each: a flood that goes on is trimmed now and then, and one that has ended,
// once. Safe on any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/async/task.hpp"

namespace base {

class HeapTrimmer {
public:
    /// Trims once what was freed since the last trim comes to `enough`, when `pause` has passed without a free, and
    /// at the latest `longest` after it came to that; but never sooner than `apart` after the last trim began, for
    /// every thread's allocations wait while one runs.
    HeapTrimmer(std::size_t enough, Duration pause, Duration longest, Duration apart, std::function<void()> trim);

    /// Counts `bytes` as freed just now. Costs a lock; the trim runs later, on the blocking pool. Less than 64 KiB,
    /// which the heap takes again for the next allocations, counts nothing and costs nothing.
    void freed(std::size_t bytes);

private:
    static constexpr std::size_t least = 64 << 10;

    struct State {
        State(std::size_t enough, Duration pause, Duration longest, Duration apart, std::function<void()> trim)
            : enough(enough), pause(pause), longest(longest), apart(apart), trim(std::move(trim)) {}

        const std::size_t enough;
        const Duration pause;
        const Duration longest;
        const Duration apart;
        const std::function<void()> trim;
        std::mutex mutex;
        std::size_t freed = 0;
        bool due = false;
        Instant came_to_enough;
        Instant last_free;
        Instant last_trim{};
    };

    static Task<> trim_after_pause(std::shared_ptr<State> state);

    // Shared with the trim to come, which may outlive the trimmer.
    std::shared_ptr<State> state_;
};

/// The process's: a MiB or more freed, a second's pause, 10 s at the latest, 5 s apart.
HeapTrimmer& heap_trimmer();

}  // namespace base
