/*
 * Walks the incoming bytes with a small state machine: the HTTP head, then frame headers gathered
 * byte by byte, then each frame's mask and payload skipped in bulk. `admit` drives it,
 * `take_header_byte` turns a finished header into counts left to skip, and `end_frame` closes the
 * message. The state lives on between calls, so a read may cut the bytes anywhere.
 */
#include "base/net/frame_limit.hpp"

#include <algorithm>

namespace base {
namespace {

struct FrameSize {
    std::uint64_t payload;
    std::size_t mask;
};

/// Nothing while the header is too short to tell.
std::optional<FrameSize> read_frame_size(ByteView header) {
    constexpr std::uint8_t mask_flag = 0x80;
    constexpr std::uint8_t length_bits = 0x7F;
    constexpr std::uint8_t length_follows_in_16_bits = 126;
    constexpr std::uint8_t length_follows_in_64_bits = 127;

    ByteReader reader{header};
    const auto opening = reader.u16();
    if (!opening) return std::nullopt;
    // The header's second byte is the low half here: for 82 FE 01 00 this gives 126, so the next
    // two bytes hold the length, 256, and the mask flag adds 4.
    std::optional<std::uint64_t> length = *opening & length_bits;
    if (length == length_follows_in_16_bits) {
        length = reader.u16();
    } else if (length == length_follows_in_64_bits) {
        length = reader.u64();
    }
    if (!length) return std::nullopt;
    return FrameSize{*length, (*opening & mask_flag) != 0 ? 4U : 0U};
}

}  // namespace

std::size_t FrameLimit::admit(ByteView bytes) {
    std::size_t passed = 0;
    while (passed < bytes.size() && !exceeded_) {
        if (rest_of_frame_ > 0) {
            const std::size_t skipped = std::min(rest_of_frame_, bytes.size() - passed);
            rest_of_frame_ -= skipped;
            passed += skipped;
            // The mask comes first, and is no part of the message.
            const std::size_t mask_skipped = std::min(rest_of_mask_, skipped);
            rest_of_mask_ -= mask_skipped;
            if (!is_control_frame_) message_bytes_ += skipped - mask_skipped;
            if (rest_of_frame_ == 0) end_frame();
        } else {
            take_header_byte(bytes[passed]);
            // The byte that completes the header of too large a frame is not counted, and
            // `exceeded_` stays set, so later calls admit nothing.
            if (exceeded_) break;
            ++passed;
        }
    }
    return passed;
}

void FrameLimit::take_header_byte(std::uint8_t byte) {
    constexpr std::uint8_t control_opcodes = 0x08;
    constexpr std::uint8_t final_flag = 0x80;
    header_.push_back(byte);
    if (header_.size() == 1 && !in_http_head_) {
        is_control_frame_ = (byte & control_opcodes) != 0;
        // A ping between two fragments leaves `is_final_` as the message's own frame set it.
        if (!is_control_frame_) {
            is_inside_message_ = true;
            is_final_ = (byte & final_flag) != 0;
        }
    }
    if (in_http_head_) {
        in_http_head_ = !text_of(header_).ends_with("\r\n\r\n");
        if (!in_http_head_) header_.clear();
    } else if (const auto size = read_frame_size(header_)) {
        exceeded_ = size->payload > largest_frame_;
        rest_of_frame_ = size->mask + size->payload;
        rest_of_mask_ = size->mask;
        header_.clear();
        // With neither mask nor payload, `admit` has nothing to skip and would not end the frame
        // itself.
        if (rest_of_frame_ == 0) end_frame();
    }
}

void FrameLimit::end_frame() {
    if (!is_control_frame_ && is_final_) is_inside_message_ = false;
}

}  // namespace base
