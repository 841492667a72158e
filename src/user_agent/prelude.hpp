// The agent's vocabulary: that of the library, with `zolvcore` usable unqualified.
#pragma once

#include "zolvcore/prelude.hpp"

namespace user_agent {
using namespace zolvcore;
}
