/*
 * Counts large frees under one lock and starts a waiting task when they reach the threshold,
 * unless one waits already. That task works out its time again after each sleep, since later frees
 * push it back, then resets the count and trims. The lock is held neither while it sleeps nor
 * while it trims.
 */
#include "base/async/heap_trimmer.hpp"

#include <malloc.h>

#include <algorithm>

#include "base/async/runtime.hpp"

namespace base {

HeapTrimmer::HeapTrimmer(std::size_t enough, Duration pause, Duration longest, Duration apart,
                         std::function<void()> trim)
    : state_(std::make_shared<State>(enough, pause, longest, apart, std::move(trim))) {}

void HeapTrimmer::freed(std::size_t bytes) {
    if (bytes < least) return;
    const Instant now = Clock::now();
    const std::lock_guard lock{state_->mutex};
    state_->freed += bytes;
    state_->last_free = now;
    if (state_->due || state_->freed < state_->enough) return;
    state_->due = true;
    state_->came_to_enough = now;
    spawn(make_strand(), trim_after_pause(state_));
}

Task<> HeapTrimmer::trim_after_pause(std::shared_ptr<State> state) {
    while (true) {
        Instant when;
        {
            const std::lock_guard lock{state->mutex};
            // With the process's values, enough reached at 20 s, a last free at 29.5 s and a last
            // trim at 12 s give min(30.5, 30) = 30, then max(30, 17) = 30.
            when = std::max(std::min(state->last_free + state->pause, state->came_to_enough + state->longest),
                            state->last_trim + state->apart);
            if (const Instant now = Clock::now(); now >= when) {
                // What is freed from now on counts towards the next trim.
                state->freed = 0;
                state->due = false;
                state->last_trim = now;
                break;
            }
        }
        co_await sleep_until(when);
    }
    co_await blocking([&state] { state->trim(); });
}

HeapTrimmer& heap_trimmer() {
    // Never deleted, so that frees during the process's exit still find it.
    static auto* const trimmer = new HeapTrimmer{1 << 20, 1s, 10s, 5s, [] { ::malloc_trim(0); }};
    return *trimmer;
}

}  // namespace base
