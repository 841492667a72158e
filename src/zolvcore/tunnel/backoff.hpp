// Growing pauses between attempts, spread at random so that the clients of a server do not all come back at once.
#pragma once

#include <algorithm>
#include <random>

#include "zolvcore/prelude.hpp"

namespace zolvcore::tunnel {

class Backoff {
public:
    struct Policy {
        double spread;  ///< How far a pause may lie from its interval, as a fraction of it.
        double multiplier;
        Duration maximum;  ///< Bounds every interval but the first.
    };

    explicit Backoff(Policy policy) : policy_(policy) {}

    Duration next_pause() {
        const double factor = std::uniform_real_distribution{1 - policy_.spread, 1 + policy_.spread}(random_);
        const auto pause = std::chrono::duration_cast<Duration>(interval_ * factor);
        interval_ = std::min(std::chrono::duration_cast<Duration>(interval_ * policy_.multiplier), policy_.maximum);
        return pause;
    }

    void reset() { interval_ = initial_interval; }

private:
    static constexpr Duration initial_interval = 500ms;

    Policy policy_;
    Duration interval_ = initial_interval;
    // The spread is no secret; it only has to differ from one client to the next.
    std::minstd_rand random_{static_cast<std::uint32_t>(Clock::now().time_since_epoch().count())};
};

}  // namespace zolvcore::tunnel
