// The agent's vocabulary: that of the library, with `zolvcore` usable unqualified.
#pragma once

#include "zolvcore/prelude.hpp"

namespace zolvcore {
namespace config {}
namespace ipc {}
namespace settings {}
}  // namespace zolvcore

namespace user_agent {

using namespace zolvcore;

// Where both layers have a module of one name, that name leads to both.
namespace config {
using namespace zolvcore::config;
}
namespace ipc {
using namespace zolvcore::ipc;
}
namespace settings {
using namespace zolvcore::settings;
}

}  // namespace user_agent
