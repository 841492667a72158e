#include "base/async/async_fd.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"

namespace base {

namespace asio = boost::asio;

struct AsyncFd::Descriptor : asio::posix::stream_descriptor {
    using asio::posix::stream_descriptor::stream_descriptor;

    unsigned reads_per_yield = 1;
    unsigned reads = 0;
};

Result<AsyncFd> AsyncFd::adopt(UniqueFd fd) {
    auto descriptor = std::make_unique<Descriptor>(io_executor());
    boost::system::error_code error;
    descriptor->assign(fd.get(), error);
    if (error) return fail_errno(error.value());
    fd.release();
    descriptor->native_non_blocking(true, error);
    if (error) return fail_errno(error.value());
    return AsyncFd{std::move(descriptor)};
}

AsyncFd::AsyncFd(std::unique_ptr<Descriptor> descriptor) : descriptor_(std::move(descriptor)) {}
AsyncFd::AsyncFd(AsyncFd&&) noexcept = default;
AsyncFd& AsyncFd::operator=(AsyncFd&&) noexcept = default;
AsyncFd::~AsyncFd() = default;

int AsyncFd::get() const {
    return descriptor_->native_handle();
}

Task<> AsyncFd::readable() {
    co_await descriptor_->async_wait(Descriptor::wait_read, asio::use_awaitable);
    co_await stop_if_cancelled();
}

Task<> AsyncFd::writable() {
    co_await descriptor_->async_wait(Descriptor::wait_write, asio::use_awaitable);
    co_await stop_if_cancelled();
}

Task<Result<std::size_t>> AsyncFd::read_some(ByteSpan buffer) {
    if (descriptor_->reads++ % descriptor_->reads_per_yield == 0) co_await yield();
    while (true) {
        const ssize_t count = ::read(get(), buffer.data(), buffer.size());
        if (count >= 0) co_return static_cast<std::size_t>(count);
        if (const int error = last_errno(); error != EAGAIN && error != EINTR) co_return fail_errno(error);
        co_await readable();
    }
}

Task<Result<>> AsyncFd::write_all(ByteView bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(get(), bytes.data(), bytes.size());
        if (count >= 0) {
            bytes = bytes.subspan(count);
        } else if (const int error = last_errno(); error == EAGAIN || error == EINTR) {
            co_await writable();
        } else {
            co_return fail_errno(error);
        }
    }
    co_return ok;
}

void AsyncFd::yield_once_in(unsigned count) {
    descriptor_->reads_per_yield = count;
}

}  // namespace base
