// The tunnel's bytes in Noise messages. Every message follows its length in two bytes, which are little-endian.
#include "base/crypto.hpp"
#include "zolvcore/tunnel/helper.hpp"
#include "zolvcore/tunnel/transport/noise_handshake.hpp"
#include "zolvcore/tunnel/transport/transport.hpp"

namespace zolvcore::tunnel {
namespace {

constexpr std::size_t length_size = 2;
constexpr std::size_t largest_message = 65535;
constexpr std::size_t largest_payload = largest_message - Aead::tag_size;

Task<Result<>> send_frame(Stream& stream, Result<Bytes> message) {
    if (!message) co_return fail(message.error());
    const auto length = static_cast<std::uint16_t>(message->size());
    const Bytes frame = ByteWriter{}.integer(length, std::endian::little).bytes(*message).take();
    co_return co_await stream.write_all(frame);
}

/// Keeps the part of a frame that has arrived, so that a cancelled read loses nothing.
class FrameReader {
public:
    /// The next message, valid until the next call; nothing when the stream ends between two frames.
    Task<Result<std::optional<ByteView>>> next(Stream& stream) {
        while (filled_ < expected()) {
            const auto count = co_await stream.read_some(ByteSpan{frame_}.first(expected()).subspan(filled_));
            if (!count) co_return fail(count.error());
            if (*count == 0 && filled_ == 0) co_return std::nullopt;
            if (*count == 0) co_return fail("early eof");
            filled_ += *count;
        }
        co_return ByteView{frame_}.first(std::exchange(filled_, 0)).subspan(length_size);
    }

private:
    std::size_t expected() const {
        ByteReader arrived{ByteView{frame_}.first(filled_)};
        return length_size + arrived.integer<std::uint16_t>(std::endian::little).value_or(0);
    }

    Bytes frame_ = Bytes(length_size + largest_message);
    std::size_t filled_ = 0;
};

class NoiseStream final : public Stream {
public:
    NoiseStream(StreamPtr inner, NoiseCiphers ciphers) : inner_(std::move(inner)), ciphers_(std::move(ciphers)) {}

    Task<Result<std::size_t>> read_some(ByteSpan buffer) override {
        // A message may be empty, which is not the end of the stream.
        while (unread_.empty()) {
            if (!ciphers_.receiving) co_return fail("the Noise stream cannot be read");
            const auto message = co_await frames_.next(*inner_);
            if (!message) co_return fail(message.error());
            if (!*message) co_return 0;

            auto payload = ciphers_.receiving->decrypt({}, **message);
            if (!payload) {
                ciphers_.receiving.reset();
                co_return fail(payload.error());
            }
            payload_ = std::move(*payload);
            unread_ = payload_;
        }
        co_return copy_front(unread_, buffer);
    }

    Task<Result<>> write_all(ByteView bytes) override {
        while (!bytes.empty()) {
            const ByteView payload = bytes.first(std::min(bytes.size(), largest_payload));
            const auto sent = co_await send_frame(*inner_, ciphers_.sending.encrypt({}, payload));
            if (!sent) co_return sent;
            bytes = bytes.subspan(payload.size());
        }
        co_return ok;
    }

    Task<Result<>> shutdown_write() override { return inner_->shutdown_write(); }

private:
    StreamPtr inner_;
    NoiseCiphers ciphers_;
    FrameReader frames_;
    Bytes payload_;
    ByteView unread_;
};

Task<Result<>> send_handshake_message(NoiseHandshake& handshake, Stream& stream) {
    return send_frame(stream, handshake.write_message());
}

Task<Result<>> receive_handshake_message(NoiseHandshake& handshake, Stream& stream) {
    FrameReader frames;
    const auto message = co_await frames.next(stream);
    if (!message) co_return fail(message.error());
    if (!*message) co_return fail("early eof");
    co_return handshake.read_message(**message);
}

class TunnelNoiseTransport final : public TunnelTransport {
public:
    TunnelNoiseTransport(TransportPtr tcp, NoiseProtocol protocol, NoiseKeys keys)
        : tcp_(std::move(tcp)), protocol_(std::move(protocol)), keys_(std::move(keys)) {}

    Task<Result<TunnelConnection>> connect(const TunnelServerAddress& address) const override {
        auto tcp = co_await tcp_->connect(address);
        if (!tcp) co_return fail("Failed to connect the TCP socket: {}", tcp.error());
        auto handshake = NoiseHandshake::start(protocol_, keys_);
        if (!handshake) co_return fail(handshake.error());

        while (!handshake->is_complete()) {
            const auto step = handshake->is_our_turn() ? send_handshake_message : receive_handshake_message;
            const auto done = co_await step(*handshake, *tcp->stream);
            if (!done) co_return fail("The Noise handshake failed: {}", done.error());
        }
        co_return TunnelConnection{std::make_unique<NoiseStream>(std::move(tcp->stream), handshake->split()),
                                   tcp->socket};
    }

private:
    TransportPtr tcp_;
    NoiseProtocol protocol_;
    NoiseKeys keys_;
};

Result<NoiseKeys> keys_of(const TunnelNoiseConfig& config) {
    NoiseKeys keys;
    if (config.remote_public_key) {
        const auto remote = from_base64(*config.remote_public_key);
        if (!remote) return fail("Unusable remote_public_key: {}", remote.error());
        keys.remote_public = *remote;
    }
    const auto local = config.local_private_key ? from_base64(*config.local_private_key) : random_bytes(noise_key_size);
    if (!local) return fail("Unusable local_private_key: {}", local.error());
    keys.local_private = *local;
    return keys;
}

}  // namespace

Result<TransportPtr> noise_transport_new(const TunnelTransportConfig& config) {
    if (!config.noise) return fail("Missing noise config");
    const auto protocol = parse_noise_protocol(config.noise->pattern);
    if (!protocol) return fail(protocol.error());
    const auto keys = keys_of(*config.noise);
    if (!keys) return fail(keys.error());
    return std::make_shared<TunnelNoiseTransport>(tcp_transport_new(config.tcp), *protocol, *keys);
}

}  // namespace zolvcore::tunnel
