// Reads the kernel's TCP socket tables as the endpoints do when the socket diagnostics cannot be had, and says how long
// a whole reading takes: it looks for a socket that no row has, so that every row of both tables is read.
//
// Prints "<rows> rows in <seconds> s" for each of the readings asked for (3 unless the first argument says otherwise);
// the rows are those handed to the lookup, headers included.
#include <atomic>

#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "zolvcore/ipc/socket_diag.hpp"

using namespace zolvcore;
using namespace zolvcore::ipc;

namespace {

std::atomic<std::size_t> rows_read = 0;

Task<> read_whole_tables(int readings) {
    TcpSocketFinder finder{[](const SocketAddress&, const SocketAddress&) -> TcpSocketFinder::Answer {
                               return fail(no_socket_diagnostics);
                           },
                           [](const Path& path, const std::function<bool(std::string_view)>& row) {
                               return read_rows(path, [&row](std::string_view text) {
                                   ++rows_read;
                                   return row(text);
                               });
                           }};
    // Port 1 of 127.0.0.2 is never a client's.
    const auto nobody = *SocketAddress::of("127.0.0.2", 1);
    const auto endpoint = *SocketAddress::of("127.0.0.1", 11037);
    for (int reading = 0; reading < readings; ++reading) {
        rows_read = 0;
        const auto start = Clock::now();
        const auto found = co_await finder.find(nobody, endpoint);
        const std::chrono::duration<double> took = Clock::now() - start;
        if (!found) fmt::print("{}\n", found.error());
        fmt::print("{} rows in {:.3f} s\n", rows_read.load(), took.count());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!start_runtime(2)) return 1;
    block_on(read_whole_tables(argc > 1 ? parse_integer<int>(argv[1]).value_or(3) : 3));
    std::fflush(stdout);
    exit_process(0);
}
