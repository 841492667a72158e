// A two-way byte stream, whatever carries it. Layers such as TLS wrap one stream in another.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/async/task.hpp"
#include "base/bytes.hpp"

namespace base {

/// One task may read while another writes, both on one strand. Destruction closes the stream.
class Stream {
public:
    virtual ~Stream() = default;

    /// At least one byte, or 0 at the end of the stream. A cancelled read has consumed nothing.
    virtual Task<Result<std::size_t>> read_some(ByteSpan buffer) = 0;
    /// A cancelled write may have sent a part.
    virtual Task<Result<>> write_all(ByteView bytes) = 0;
    /// Tells the peer that nothing more will be written. Reading goes on.
    virtual Task<Result<>> shutdown_write() = 0;
    /// From now on, the end of the stream throws away what the peer has not taken yet, rather than wait to deliver it,
    /// and the peer learns that the connection was cut. Where there is nothing to throw away, nothing changes.
    virtual void abandon() {}
    /// How much of what was written has not gone out to the peer yet, for want of room at the peer: what lies in this
    /// stream's buffers and in the kernel's beneath it. Bytes that have gone out and await only their acknowledgement
    /// are not counted. A stream without a socket beneath holds nothing back.
    virtual Result<std::size_t> unsent() const { return 0; }
    /// How many bytes the peer has taken since the stream began, counted by the kernel at the bottom of the layers:
    /// only its growth means something. Nothing when the stream cannot tell.
    virtual std::optional<std::uint64_t> delivered() const { return std::nullopt; }
    /// Ends once the peer has gone: the kernel at the bottom of the layers has seen the end of its stream or a reset,
    /// whatever lies unread before them. Reads nothing. Never ends where the stream cannot tell.
    virtual Task<> departure() const { return sleep_forever(); }

    /// Fills the buffer; the stream ending before that is a failure.
    Task<Result<>> read_exact(ByteSpan buffer);
};

using StreamPtr = std::unique_ptr<Stream>;

}  // namespace base
