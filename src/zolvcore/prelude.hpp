// The vocabulary of every module: tasks, results, bytes and logging, with `base` usable unqualified.
#pragma once

#include "base/async/task.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "logging/log.hpp"

namespace zolvcore {
using namespace base;
}
