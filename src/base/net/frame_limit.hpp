// Follows the incoming bytes of a WebSocket, from the HTTP head on and wherever the reads cut them, to find a frame
// that is too large. The WebSocket library limits whole messages only. No I/O; everything else is the library's to
// judge.
#pragma once

#include "base/bytes.hpp"

namespace base {

class FrameLimit {
public:
    explicit FrameLimit(std::size_t largest_frame) : largest_frame_(largest_frame) {}

    /// How many of the next bytes may pass: all, unless the header of too large a frame ends in them or has ended
    /// before.
    std::size_t admit(ByteView bytes);
    bool is_exceeded() const { return exceeded_; }
    /// How many of the bytes admitted so far are the payload of messages: neither the frames' headers nor pings, pongs
    /// and closes count.
    std::size_t message_bytes() const { return message_bytes_; }
    /// Whether the bytes admitted so far end inside a message: from the first byte of its first frame to the last of
    /// its final one. Pings, pongs and closes between its frames change nothing.
    bool is_inside_message() const { return is_inside_message_; }

private:
    void take_header_byte(std::uint8_t byte);
    void end_frame();

    std::size_t largest_frame_;
    bool in_http_head_ = true;
    /// As much of the HTTP head, or of a frame's header, as has arrived.
    Bytes header_;
    std::size_t rest_of_frame_ = 0;
    std::size_t rest_of_mask_ = 0;
    bool is_control_frame_ = false;
    bool is_final_ = false;
    bool is_inside_message_ = false;
    std::size_t message_bytes_ = 0;
    bool exceeded_ = false;
};

}  // namespace base
