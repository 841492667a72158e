#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::pub_sub {

EventBus& event_bus() {
    static EventBus bus;
    return bus;
}

}  // namespace zolvcore::pub_sub
