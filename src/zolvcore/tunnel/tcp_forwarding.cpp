#include "zolvcore/tunnel/tcp_forwarding.hpp"

#include "base/async/race.hpp"
#include "zolvcore/tunnel/helper.hpp"

namespace zolvcore::tunnel {
namespace {

constexpr std::size_t relay_buffer_size = 8192;
/// A yield may move the task to another thread, which costs about as much as relaying a buffer.
constexpr unsigned local_reads_per_yield = 32;

Task<Result<>> copy_to_end(Stream& source, Stream& destination) {
    Bytes buffer(relay_buffer_size);
    while (true) {
        const auto count = co_await source.read_some(buffer);
        if (!count) co_return fail(count.error());
        if (*count == 0) break;
        const auto written = co_await destination.write_all(ByteView{buffer}.first(*count));
        if (!written) co_return written;
    }
    const auto shut = co_await destination.shutdown_write();
    // Such a peer has nothing left to be told, but what it sent may still be waiting to be read.
    co_return shut || shut.error().cause == std::errc::not_connected ? ok : shut;
}

/// Ends when the whole relay should: at a failure, or as the second direction to finish.
Task<> relay_direction(Stream& source, Stream& destination, bool& one_has_finished) {
    const bool finished = (co_await copy_to_end(source, destination)).has_value();
    if (finished && !std::exchange(one_has_finished, true)) co_await sleep_forever();
}

}  // namespace

Task<Result<>> forward_tcp_data_channel(StreamPtr channel, std::string local_address) {
    const auto local = co_await connect_host_port(local_address);
    if (!local) co_return fail("Failed to connect to {}: {}", local_address, local.error());
    (*local)->yield_once_in(local_reads_per_yield);

    bool one_has_finished = false;
    co_await race(relay_direction(*channel, **local, one_has_finished),
                  relay_direction(**local, *channel, one_has_finished));
    co_return ok;
}

}  // namespace zolvcore::tunnel
