// What every fuzzer shares. Each defines `fuzz`, which runs with the runtime started and every log record formatted.
#pragma once

#include "base/bytes.hpp"

void fuzz(base::ByteView input);

/// Cuts the input into pieces, each of the length that its first byte gives, as reads cut a stream.
std::vector<base::ByteView> pieces_of(base::ByteView input);
