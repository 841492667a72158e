/*
 * Fills a buffer by asking `read_some` for whatever is still missing; an empty buffer succeeds
 * without a read.
 */
#include "base/net/stream.hpp"

namespace base {

Task<Result<>> Stream::read_exact(ByteSpan buffer) {
    while (!buffer.empty()) {
        const auto count = co_await read_some(buffer);
        if (!count) co_return fail(count.error());
        if (*count == 0) co_return fail("unexpected end of stream");
        buffer = buffer.subspan(*count);
    }
    co_return ok;
}

}  // namespace base
