// Notices that the machine's network attachment has changed, so that the smart-switch checks can be run again.
#pragma once

#include <optional>

#include "zolvcore/prelude.hpp"

namespace zolvcore::system::smart_switch {

/// On the bus: an interface has come or gone, or its name or one of its addresses has changed.
struct NetworkChangeEvent {};

/// Lets one change through in five seconds. The others are dropped, not delayed.
class Debouncer {
public:
    bool lets_through(Instant now);

private:
    std::optional<Instant> last_;
};

/// Publishes `NetworkChangeEvent` at its start and after every change, until it is cancelled. All watchers of the
/// process, one after another, share one `Debouncer`.
Task<> start_network_watcher();

}  // namespace zolvcore::system::smart_switch
