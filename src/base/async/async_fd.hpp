// A descriptor that tasks can wait on. The owner makes the non-blocking system calls itself.
#pragma once

#include <memory>

#include "base/async/task.hpp"
#include "base/bytes.hpp"
#include "base/unique_fd.hpp"

namespace base {

/// Used from one strand at a time. One task may wait to read while another waits to write.
class AsyncFd {
public:
    /// Makes the descriptor non-blocking and registers it with the runtime.
    static Result<AsyncFd> adopt(UniqueFd fd);

    AsyncFd(AsyncFd&&) noexcept;
    AsyncFd& operator=(AsyncFd&&) noexcept;
    ~AsyncFd();

    int get() const;

    /// These also end on an error or a hang-up, which the next system call then reports.
    Task<> readable();
    Task<> writable();

    /// One successful read(2). Yields first, so that a peer that always has data starves nobody.
    Task<Result<std::size_t>> read_some(ByteSpan buffer);
    Task<Result<>> write_all(ByteView bytes);

    /// From now on only one read in `count` yields first. For bulk transfers that have a strand to themselves.
    void yield_once_in(unsigned count);

private:
    struct Descriptor;
    explicit AsyncFd(std::unique_ptr<Descriptor> descriptor);

    std::unique_ptr<Descriptor> descriptor_;
};

}  // namespace base
