// A WebSocket connection over any stream, as client or server. It stays on the strand of its handshake.
//
// One task may receive while another sends. Pings are answered, pongs skipped and the peer's close echoed, all while a
// message is being waited for. A message is at most `max_message_size`, and a frame `usual_largest_frame`, unless a
// server says otherwise; a longer one is refused at the frame header that announces it, before its bytes are read.
// Nothing here has a time limit but the paces of a message's arrival and of a write, where they are set, and that of
// the lingering after a refusal.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/channel.hpp"
#include "base/net/message_turns.hpp"
#include "base/net/pace.hpp"
#include "base/net/stream.hpp"

namespace base {

class WebSocket {
public:
    enum class Kind { text, binary };
    enum class CloseCode : std::uint16_t { normal = 1000, protocol_error = 1002, policy_violation = 1008 };

    struct Message {
        Kind kind;
        std::string payload;  ///< UTF-8 if the kind is text.
        /// The turn that the message took to be read, if it needed one. Keep it for as long as the message is being
        /// handled.
        MessageTurns::Turn turn;
    };

    static constexpr std::size_t usual_largest_frame = std::size_t{16} << 20;
    /// Whether so many bytes that a lingering peer sent may be thrown away: false ends the lingering. Such as what all
    /// lingering clients of one user may cost together.
    using DiscardAllowance = std::function<bool(std::size_t)>;

    /// The client's handshake, for the path "/". `host` goes into the Host header as it is.
    static Task<Result<WebSocket>> connect(StreamPtr stream, std::string host);
    /// The server's handshake, for any path and origin.
    static Task<Result<WebSocket>> accept(StreamPtr stream, std::size_t largest_frame = usual_largest_frame);

    WebSocket(WebSocket&&) noexcept = default;
    WebSocket& operator=(WebSocket&&) noexcept = default;

    /// From the next message on, refuses a message longer than `size` as it does one over `max_message_size`: with
    /// the close 1009 and a failed receive. At most `max_message_size`.
    void limit_messages(std::size_t size);
    /// From the next message on, one that grows past the turns' free size stops being read until it has a turn. One
    /// that does not arrive at the turns' pace from its first byte, or from taking its turn, is refused with the close
    /// 1008 and a failed receive, whose cause is `std::errc::timed_out`: checked as its frames arrive, however fast
    /// they come, as well as while none does. Only payload moves a message on, not the headers of its frames.
    void share_turns(std::shared_ptr<MessageTurns> turns);

    /// From now on, a write fails with the cause `std::errc::timed_out` once the peer falls behind `pace`: the send
    /// of a message, from its start until it has been taken, a close, or the receive that was answering a ping. What
    /// the peer takes is the kernel's count of what it acknowledged, where the stream can tell, so a steady slow reader
    /// gets a message of any length. Nothing goes out after the failure, not even a close, since part of a frame may
    /// have: later sends fail, and the connection is only good for being dropped, which throws away what the peer has
    /// not taken and cuts it. A write that holds up the reading of a long message ends when that message falls behind
    /// its own pace, if that comes first.
    ///
    /// A message is taken once the stream and the kernel beneath have sent the whole of it, which they do only as fast
    /// as the peer reads; so `send` waits for that too, at the same pace. Only bytes that the peer's own buffers hold
    /// and its kernel has yet to acknowledge may then remain in ours, and for a moment. Cap the socket's send buffer,
    /// or the kernel takes megabytes of a message at once.
    void limit_writes(Pace pace);

    /// The next message, or nothing once the peer has sent its close; a connection that ends without one is a failure.
    /// A cancelled call loses nothing, so it can be raced against other work.
    Task<Result<std::optional<Message>>> receive();
    /// Whether `receive` would end at once: a message, the peer's close or a failure has arrived. Begins reading the
    /// next message, if that has not begun, and it goes on arriving meanwhile.
    bool has_message();

    /// Ends when the message has been written, and with a write limit, once the peer has taken it whole; until then
    /// the payload, or what the kernel still holds of it, is the caller's cost. Fails once the limit has passed, or the
    /// connection has been cut. A cancelled message is still written whole, but not waited for.
    Task<Result<>> send(Kind kind, std::string payload);

    /// Sends a close, after which nothing can be sent. Does not wait for the answer; receiving goes on until it comes.
    Task<Result<>> close(CloseCode code = CloseCode::normal, std::string reason = {});

    /// How many bytes the peer has taken since the connection began, by the kernel's count where the stream can tell:
    /// only its growth means something. The count may be asked from any thread, also once this object has gone, when
    /// it is 0.
    std::function<std::uint64_t()> progress() const;

    /// Ends once the peer has gone, having ended its stream or reset the connection, however much of what it sent
    /// before is still to be received: for a server busy with a request, which reads nothing meanwhile.
    Task<> departure() const;

    /// Ends the connection now: the reads and writes under way, a stuck one included, fail at once, and so do later
    /// ones; what the peer has not taken is thrown away, and the peer gets a reset once this object goes.
    void cut();

    /// For a peer that was refused for what it sent, once the close has gone: by `close`, or with a failed `receive`
    /// that sent it. Tells the peer that nothing more follows, then reads and throws away what it still sends until it
    /// ends its side, for at most `linger_time` and `linger_size`, and for as long as `may_discard` allows what comes.
    /// Dropped at once, the connection would answer those unread bytes with a reset, which can reach the peer ahead of
    /// the close and hide it. A peer that stops sending and closes is let go as soon as it does; one that goes on past
    /// the bounds gets its reset. Nothing when the connection was cut, no close was sent or the peer has closed.
    Task<> linger(DiscardAllowance may_discard = {});
    static constexpr Duration linger_time = 2s;
    /// More than a peer on the same machine can have on its way when the close goes out.
    static constexpr std::size_t linger_size = std::size_t{64} << 20;

    /// For a peer that is sent away: a close if it goes out at once (nothing else is being written and the peer has
    /// taken all it was sent before, so that the kernel has room for it), else a cut. Never waits for the peer.
    Task<> close_or_cut(CloseCode code, std::string reason);

private:
    class Connection;
    WebSocket(StreamPtr stream, const boost::asio::any_io_executor& strand, bool is_client, std::size_t largest_frame);

    std::shared_ptr<Connection> connection_;
    /// Its going ends the reads and writes that still hold the connection.
    Sender<std::monostate> lifeline_;
};

}  // namespace base
