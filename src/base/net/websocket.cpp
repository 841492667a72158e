#include "base/net/websocket.hpp"

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/async/lock.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "base/net/frame_limit.hpp"
#include "base/text.hpp"

namespace base {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using ErrorCode = boost::system::error_code;

/// A `Stream` in the shape that Beast drives.
class Wire {
public:
    using executor_type = Executor;

    Wire(StreamPtr stream, Executor strand, Receiver<std::monostate> lifeline, std::size_t largest_frame)
        : stream_(std::move(stream)),
          strand_(std::move(strand)),
          lifeline_(std::move(lifeline)),
          frame_limit_(largest_frame) {}

    executor_type get_executor() const { return strand_; }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler handler) {
        const asio::mutable_buffer room = beast::buffers_front(buffers);
        start(read({static_cast<std::uint8_t*>(room.data()), room.size()}), std::move(handler));
    }

    /// Beast hands a message over in pieces of at most 64 KiB, so a client that stops reading pins one of them beside
    /// the message.
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler handler) {
        Bytes bytes(asio::buffer_size(buffers));
        asio::buffer_copy(asio::buffer(bytes), buffers);
        start(write(std::move(bytes)), std::move(handler));
    }

    /// Beast calls this when both sides have closed.
    template <class Handler>
    friend void async_teardown(beast::role_type, Wire& wire, Handler handler) {
        wire.start(wire.shut_down(), [handler = std::move(handler)](ErrorCode, std::size_t) mutable { handler({}); });
    }

    /// Beast needs this for its time limits, of which none is set.
    friend void beast_close_socket(Wire&) { panic("a WebSocket without a time limit timed out"); }

    /// Writes a close frame that Beast knows nothing of, and from then on drops what Beast would answer.
    Task<Result<>> write_last(Bytes frame) {
        const Writing writing{*this};
        const Turn turn = co_await writing_.lock();
        if (std::exchange(closed_, true)) co_return ok;
        co_return co_await within_write_limit(stream_->write_all(frame));
    }

    bool is_closed() const { return closed_; }
    bool is_cut() const { return abandoned_; }
    Task<> departure() const { return stream_->departure(); }
    /// Only the kernel's count, which any thread may ask for.
    std::uint64_t delivered() const { return stream_->delivered().value_or(0); }

    /// Reads straight from the stream and throws it away, until the peer ends its side, the stream fails, `most`
    /// bytes have come or `may_discard` refuses what came. Only while the WebSocket reads nothing itself.
    Task<> discard(std::size_t most, const WebSocket::DiscardAllowance& may_discard) {
        Bytes room(std::size_t{64} << 10);
        for (std::size_t total = 0; total < most && !abandoned_;) {
            const auto count = co_await stream_->read_some({room.data(), std::min(room.size(), most - total)});
            if (!count || *count == 0) co_return;
            if (may_discard && !may_discard(*count)) co_return;
            total += *count;
        }
    }

    /// Nothing more goes out: the peer reads the end of the stream after what it was sent.
    Task<> end_writing() {
        const Writing writing{*this};
        const Turn turn = co_await writing_.lock();
        closed_ = true;
        if (!abandoned_ && !std::exchange(write_ended_, true)) {
            std::ignore = co_await within_write_limit(stream_->shutdown_write());
        }
    }

    /// Whether a write is under way or waiting for its turn, or the stream still holds back some of what was written.
    bool is_writing() const {
        const auto unsent = stream_->unsent();
        return writes_ > 0 || !unsent || *unsent > 0;
    }

    /// Nothing more is read or written, and what the peer has not taken is thrown away once the stream goes. The
    /// reads and writes under way end with the lifeline, which the caller cuts.
    void cut() {
        closed_ = true;
        abandon();
    }

    /// The stream's own failure, if that is what made Beast fail.
    Failure explain(ErrorCode error) const { return failure_ ? fail(*failure_) : fail(error.message()); }

    void share_turns(std::shared_ptr<MessageTurns> turns) { turns_ = std::move(turns); }

    void limit_writes(Pace pace) { write_pace_ = pace; }

    /// From now until `end_sending`, the pieces of one message, and whatever else is written meanwhile, are timed by
    /// one clock: so the peer must keep up its pace over the whole message, however the pieces cut it, and then take
    /// the rest (`until_taken`). False when writes have no pace.
    bool begin_sending() {
        if (write_pace_) sending_clock_ = std::make_shared<ProgressClock>(*write_pace_, Clock::now(), position());
        return write_pace_.has_value();
    }
    void end_sending() { sending_clock_.reset(); }

    /// Until the stream and the kernel beneath it have sent all that was written, which they do only as fast as the
    /// peer reads: so a message counts as taken once the peer's own buffers have it. Whatever has gone out and awaits
    /// only its acknowledgement is the peer's kernel's to answer, without its reading. There is no signal for the
    /// queue's draining, so this asks again after a pause that grows from 1 ms to 20 ms; a peer that reads at once
    /// has usually taken it all by the first asking. Within the pace of the message's clock.
    Task<Result<>> until_taken() {
        constexpr Duration first_pause = 1ms, longest_pause = 20ms;
        const auto clock = sending_clock_;
        if (!clock) co_return ok;
        for (Duration pause = first_pause;; pause = std::min(2 * pause, longest_pause)) {
            if (abandoned_) co_return fail("the WebSocket is closed");
            const auto unsent = stream_->unsent();
            if (!unsent) co_return fail(unsent.error());
            if (*unsent == 0) co_return ok;
            clock->advance(Clock::now(), position());
            if (clock->is_past(Clock::now())) co_return fail(not_taken());
            const auto paused =
                co_await race(lifeline_.receive(), sleep_until(std::min(Clock::now() + pause, clock->deadline())));
            if (paused.index() == 0) co_return fail("the WebSocket is closed");
        }
    }

    /// What is read from now on belongs to one message, until `end_message`. Its time runs from its first byte, which
    /// may have come with the end of the message before.
    void begin_message() {
        in_message_ = true;
        message_bytes_ = 0;
        message_clock_.reset();
        start_message_clock();
    }

    /// Whether the message has just failed for holding its turn too long; asked once.
    bool take_overdue() { return std::exchange(is_overdue_, false); }

    /// The turn that the message took, if it needed one.
    MessageTurns::Turn end_message() {
        in_message_ = false;
        message_clock_.reset();
        return std::exchange(turn_, {});
    }

private:
    using Transfer = Task<Result<std::size_t>>;
    using Completion = std::move_only_function<void(ErrorCode, std::size_t)>;

    void start(Transfer transfer, Completion complete) {
        spawn(strand_, run(std::move(transfer), std::move(complete)));
    }

    Task<> run(Transfer transfer, Completion complete) {
        const auto outcome = co_await race(lifeline_.receive(), std::move(transfer));
        const auto* count = std::get_if<1>(&outcome);
        if (count && *count) co_return complete({}, **count);
        if (count) failure_ = count->error();
        complete(asio::error::connection_aborted, 0);
    }

    Transfer read(ByteSpan room) {
        if (room.empty()) co_return 0;
        if (!frame_limit_.is_exceeded()) {
            // Before reading, as well as while: a client whose bytes are always ready would win every race.
            if (is_overdue()) co_return overdue();
            room = co_await within_turn(room);
            const auto count = co_await read_some(room);
            if (!count) co_return count;
            if (*count == 0) co_return fail("connection ended without a closing handshake");
            // Only what a message is made of: the keep-alives of an idle client would add up to a turn otherwise, and
            // the headers of empty frames would make a short message long.
            const std::size_t before = frame_limit_.message_bytes();
            const std::size_t admitted = frame_limit_.admit(room.first(*count));
            message_bytes_ += frame_limit_.message_bytes() - before;
            if (message_clock_) message_clock_->advance(Clock::now(), message_bytes_);
            start_message_clock();
            // The messages before too large a frame still arrive.
            if (admitted > 0) co_return admitted;
        }
        co_return fail("a WebSocket frame exceeds the size limit");
    }

    /// Once the first byte of a message has come.
    void start_message_clock() {
        if (turns_ && in_message_ && !message_clock_ && frame_limit_.is_inside_message()) {
            message_clock_.emplace(turns_->pace(), Clock::now(), message_bytes_);
        }
    }

    bool is_overdue() const { return message_clock_ && message_clock_->is_past(Clock::now()); }

    /// As much of `room` as a message may fill without a turn, or all of it once it has one.
    Task<ByteSpan> within_turn(ByteSpan room) {
        if (!turns_ || !in_message_ || turn_) co_return room;
        if (message_bytes_ < turns_->free_size())
            co_return room.first(std::min(room.size(), turns_->free_size() - message_bytes_));
        turn_ = co_await turns_->take();
        // The time spent waiting for the turn does not count.
        message_clock_.emplace(turns_->pace(), Clock::now(), message_bytes_);
        co_return room;
    }

    /// Fails once the message's time is over: nothing arrives meanwhile to move its clock on.
    Transfer read_some(ByteSpan room) {
        if (!message_clock_) co_return co_await stream_->read_some(room);
        auto read = co_await race(stream_->read_some(room), sleep_until(message_clock_->deadline()));
        if (auto* count = std::get_if<0>(&read)) co_return std::move(*count);
        co_return overdue();
    }

    /// Gives the turn back at once: the close may be slow to get out.
    Failure overdue() {
        const bool was_long = static_cast<bool>(turn_);
        turn_ = {};
        is_overdue_ = true;
        return fail(overdue_message(was_long));
    }

    /// The pace that the message missed.
    Error overdue_message(bool was_long) const {
        const Pace& pace = turns_->pace();
        std::string text;
        if (!pace.is_whole()) {
            text = fmt::format("a message did not arrive whole, nor {} more of it, within {}",
                               size_in_words(pace.least), time_in_words(pace.within));
        } else if (was_long) {
            text =
                fmt::format("a long message did not arrive whole within {} s of taking its turn", seconds(pace.within));
        } else {
            text = fmt::format("a message did not arrive whole within {} s of its first byte", seconds(pace.within));
        }
        return {std::move(text), std::make_error_code(std::errc::timed_out)};
    }

    static std::int64_t seconds(Duration duration) {
        return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    }

    static std::string time_in_words(Duration duration) {
        const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
        return milliseconds % 1000 == 0 ? fmt::format("{} s", milliseconds / 1000) : fmt::format("{} ms", milliseconds);
    }

    static std::string size_in_words(std::size_t bytes) {
        constexpr std::size_t kib = 1024;
        return bytes % kib == 0 ? fmt::format("{} KiB", bytes / kib) : fmt::format("{} bytes", bytes);
    }

    /// How far the peer has got with what it was sent: by the kernel's count, or else by the writes that went out.
    std::uint64_t position() const { return stream_->delivered().value_or(written_); }

    Transfer write(Bytes bytes) {
        const Writing writing{*this};
        const Turn turn = co_await writing_.lock();
        const auto written = closed_ ? ok : co_await within_write_limit(stream_->write_all(bytes));
        if (!written) co_return fail(written.error());
        written_ += bytes.size();
        co_return bytes.size();
    }

    /// The peer has said all it had to say, and may be gone by now.
    Transfer shut_down() {
        co_await end_writing();
        co_return 0;
    }

    /// Fails when the peer does not keep up the pace with what is written: with the clock of the message being sent,
    /// or one of the write's own. Part of a frame may have gone out by then, so nothing more is written, not even a
    /// close: the connection is only good for being dropped. Nor does a write that holds up the reading of a long
    /// message let it keep its turn past the message's pace.
    Task<Result<>> within_write_limit(Task<Result<>> write) {
        if (!write_pace_) co_return co_await std::move(write);
        auto clock =
            sending_clock_ ? sending_clock_ : std::make_shared<ProgressClock>(*write_pace_, Clock::now(), position());
        auto outcome = co_await race(std::move(write), falling_behind(std::move(clock)));
        if (auto* written = std::get_if<0>(&outcome)) co_return std::move(*written);
        if (std::get<1>(outcome) == Lag::message) {
            closed_ = true;
            abandon();
            co_return fail(overdue_message(true));
        }
        co_return fail(not_taken());
    }

    enum class Lag { writing, message };

    /// Ends once the peer has fallen behind: it has not taken enough of what is written in time, or the long message
    /// that it is sending meanwhile has not come on in time. The peer's progress is asked for now and then, since
    /// nothing signals it.
    Task<Lag> falling_behind(std::shared_ptr<ProgressClock> clock) {
        constexpr Duration asking = 1s;
        while (true) {
            const Instant now = Clock::now();
            clock->advance(now, position());
            if (clock->is_past(now)) co_return Lag::writing;
            Instant next = std::min(clock->deadline(), now + asking);
            if (turn_ && message_clock_) {
                if (message_clock_->is_past(now)) co_return Lag::message;
                next = std::min(next, message_clock_->deadline());
            }
            co_await sleep_until(next);
        }
    }

    /// The peer has fallen behind the pace of what it was sent.
    Error not_taken() {
        closed_ = true;
        abandon();
        const Pace& pace = *write_pace_;
        auto text = pace.is_whole()
                        ? fmt::format("the peer did not take what it was sent within {} s", seconds(pace.within))
                        : fmt::format("the peer took less than {} of what it was sent in {}", size_in_words(pace.least),
                                      time_in_words(pace.within));
        return {std::move(text), std::make_error_code(std::errc::timed_out)};
    }

    /// Nothing more goes out, and what the peer has not taken is thrown away with the stream. A turn is given back.
    void abandon() {
        abandoned_ = true;
        stream_->abandon();
        turn_ = {};
    }

    /// Counts a write from the moment it waits for its turn.
    struct Writing {
        explicit Writing(Wire& wire) : wire(wire) { ++wire.writes_; }
        Writing(const Writing&) = delete;
        ~Writing() { --wire.writes_; }
        Wire& wire;
    };

    StreamPtr stream_;
    Executor strand_;
    Receiver<std::monostate> lifeline_;
    FrameLimit frame_limit_;
    std::shared_ptr<MessageTurns> turns_;
    bool in_message_ = false;
    std::size_t message_bytes_ = 0;
    MessageTurns::Turn turn_;
    /// Once the message's first byte has come; started again when it takes its turn.
    std::optional<ProgressClock> message_clock_;
    bool is_overdue_ = false;
    std::optional<Pace> write_pace_;
    /// While a message is being sent. Shared with the writes that it times, which may outlive the sending.
    std::shared_ptr<ProgressClock> sending_clock_;
    /// Of all that the stream was given to write.
    std::uint64_t written_ = 0;
    Mutex<> writing_;
    std::size_t writes_ = 0;
    bool closed_ = false;
    /// The stream has been told that nothing more will be written.
    bool write_ended_ = false;
    /// Since a write that the peer did not take in time.
    bool abandoned_ = false;
    std::optional<Error> failure_;
};

Result<Bytes> close_frame(WebSocket::CloseCode code, std::string_view reason, bool masked) {
    constexpr std::uint8_t final_close = 0x88;
    constexpr std::uint8_t mask_flag = 0x80;
    constexpr std::size_t longest_reason = 123;

    Bytes payload = ByteWriter{}.u16(std::to_underlying(code)).text(truncate(reason, longest_reason)).take();
    const auto mask = masked ? random_bytes(4) : Bytes{};
    if (!mask) return mask;
    for (std::size_t i = 0; masked && i < payload.size(); ++i) payload[i] ^= (*mask)[i % 4];
    const auto length = static_cast<std::uint8_t>(payload.size() | (masked ? mask_flag : 0));
    return ByteWriter{}.u8(final_close).u8(length).bytes(*mask).bytes(payload).take();
}

}  // namespace

/// Beast's operations cannot be cancelled and resumed, so they run on their own, each keeping this object alive, and
/// tasks only wait for their outcome.
class WebSocket::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(StreamPtr stream, const Executor& strand, Receiver<std::monostate> lifeline, bool is_client,
               std::size_t largest_frame)
        : beast_(std::move(stream), strand, std::move(lifeline), largest_frame), is_client_(is_client) {
        beast_.read_message_max(max_message_size);
        beast_.auto_fragment(false);
    }

    Task<Result<>> handshake(std::string host) {
        if (is_client_) {
            beast_.async_handshake(host, "/", begin(sending_));
        } else {
            beast_.async_accept(begin(sending_));
        }
        co_return co_await sent();
    }

    void limit_messages(std::size_t size) { beast_.read_message_max(std::min(size, max_message_size)); }

    void share_turns(std::shared_ptr<MessageTurns> turns) { wire().share_turns(std::move(turns)); }

    void limit_writes(Pace pace) { wire().limit_writes(pace); }

    bool has_message() {
        start_receiving();
        return receiving_.outcome.has_value();
    }

    Task<Result<std::optional<Message>>> receive() {
        start_receiving();
        co_await end_of(receiving_);
        // A failure stays, for every later call to find.
        if (*receiving_.outcome == beast::websocket::error::closed) co_return std::nullopt;
        if (*receiving_.outcome) {
            if (wire().take_overdue()) std::ignore = co_await close(CloseCode::policy_violation, "Message too slow");
            co_return wire().explain(*receiving_.outcome);
        }

        receiving_.outcome.reset();
        const auto payload = std::exchange(incoming_, {});
        co_return Message{beast_.got_text() ? Kind::text : Kind::binary,
                          {static_cast<const char*>(payload.data().data()), payload.size()},
                          wire().end_message()};
    }

    Task<Result<>> send(Kind kind, std::string payload) {
        co_await end_of(sending_);
        if (wire().is_closed()) co_return fail("the WebSocket is closed");
        outgoing_ = std::move(payload);
        beast_.text(kind == Kind::text);
        const bool is_paced = wire().begin_sending();
        // However this call ends: a cancelled message goes on being written, each piece on a clock of its own.
        const Sending sending{wire()};
        // Whether or not the caller still waits for it.
        beast_.async_write(asio::buffer(outgoing_), begin(sending_));
        if (const auto written = co_await sent(); !written) co_return written;
        if (!is_paced) co_return ok;
        co_return co_await wire().until_taken();
    }

    void cut() { wire().cut(); }

    Task<> departure() { return wire().departure(); }
    std::uint64_t delivered() const { return beast_.next_layer().delivered(); }

    Task<> linger(DiscardAllowance may_discard) {
        // A cut connection has nothing to deliver any more; a peer that has closed sends nothing after its close.
        if (!wire().is_closed() || wire().is_cut()) co_return;
        if (receiving_.outcome == beast::websocket::error::closed) co_return;
        co_await race(drain(may_discard), sleep_for(linger_time));
    }

    /// Only when the close goes out whole at once: nothing else is being written, and the peer has taken everything
    /// before, so the kernel has room for it. False when nothing was written.
    Task<bool> close_at_once(CloseCode code, std::string reason) {
        if (sending_.running || wire().is_writing()) co_return false;
        co_return (co_await close(code, std::move(reason))).has_value();
    }

    /// Not Beast's own close, which waits for the peer and throws away the messages that are still on their way.
    Task<Result<>> close(CloseCode code, std::string reason) {
        co_await end_of(sending_);
        auto frame = close_frame(code, reason, is_client_);
        if (!frame) co_return fail(frame.error());
        co_return co_await wire().write_last(std::move(*frame));
    }

private:
    struct Sending {
        explicit Sending(Wire& wire) : wire(wire) {}
        Sending(const Sending&) = delete;
        ~Sending() { wire.end_sending(); }
        Wire& wire;
    };

    struct Operation {
        bool running = false;
        std::optional<ErrorCode> outcome;
    };

    void start_receiving() {
        if (receiving_.outcome || receiving_.running) return;
        wire().begin_message();
        beast_.async_read(incoming_, begin(receiving_));
    }

    struct OperationEnd {
        std::shared_ptr<Connection> connection;
        Operation* operation;

        void operator()(ErrorCode error, std::size_t = 0) const {
            *operation = {.outcome = error};
            connection->changed_.notify_all();
        }
    };

    OperationEnd begin(Operation& operation) {
        operation = {.running = true};
        return {shared_from_this(), &operation};
    }

    Task<> end_of(const Operation& operation) {
        return changed_.wait_until([&operation] { return !operation.running; });
    }

    Task<Result<>> sent() {
        co_await end_of(sending_);
        // Not an assignment, which would keep the capacity of the longest message sent for as long as the connection
        // lives.
        std::string{}.swap(outgoing_);
        if (*sending_.outcome) co_return wire().explain(*sending_.outcome);
        co_return ok;
    }

    Task<> drain(const DiscardAllowance& may_discard) {
        co_await wire().end_writing();
        // What the peer sends meanwhile may complete a message, or answer the close; only then is the stream free.
        co_await end_of(receiving_);
        co_await wire().discard(linger_size, may_discard);
    }

    Wire& wire() { return beast_.next_layer(); }

    beast::websocket::stream<Wire, false> beast_;
    const bool is_client_;
    beast::flat_buffer incoming_;
    std::string outgoing_;
    Operation receiving_;
    Operation sending_;
    Condition changed_;
};

WebSocket::WebSocket(StreamPtr stream, const Executor& strand, bool is_client, std::size_t largest_frame) {
    auto [sender, receiver] = make_channel<std::monostate>(1);
    lifeline_ = std::move(sender);
    connection_ =
        std::make_shared<Connection>(std::move(stream), strand, std::move(receiver), is_client, largest_frame);
}

Task<Result<WebSocket>> WebSocket::connect(StreamPtr stream, std::string host) {
    WebSocket socket{std::move(stream), co_await asio::this_coro::executor, true, usual_largest_frame};
    if (const auto done = co_await socket.connection_->handshake(std::move(host)); !done) co_return fail(done.error());
    co_return socket;
}

Task<Result<WebSocket>> WebSocket::accept(StreamPtr stream, std::size_t largest_frame) {
    WebSocket socket{std::move(stream), co_await asio::this_coro::executor, false, largest_frame};
    if (const auto done = co_await socket.connection_->handshake({}); !done) co_return fail(done.error());
    co_return socket;
}

Task<Result<std::optional<WebSocket::Message>>> WebSocket::receive() {
    return connection_->receive();
}

bool WebSocket::has_message() {
    return connection_->has_message();
}

Task<Result<>> WebSocket::send(Kind kind, std::string payload) {
    return connection_->send(kind, std::move(payload));
}

void WebSocket::limit_messages(std::size_t size) {
    connection_->limit_messages(size);
}

void WebSocket::share_turns(std::shared_ptr<MessageTurns> turns) {
    connection_->share_turns(std::move(turns));
}

void WebSocket::limit_writes(Pace pace) {
    connection_->limit_writes(pace);
}

Task<Result<>> WebSocket::close(CloseCode code, std::string reason) {
    return connection_->close(code, std::move(reason));
}

std::function<std::uint64_t()> WebSocket::progress() const {
    return [connection = std::weak_ptr{connection_}] {
        const auto alive = connection.lock();
        return alive ? alive->delivered() : 0;
    };
}

Task<> WebSocket::departure() const {
    return connection_->departure();
}

void WebSocket::cut() {
    connection_->cut();
    lifeline_ = {};
}

Task<> WebSocket::linger(DiscardAllowance may_discard) {
    return connection_->linger(std::move(may_discard));
}

Task<> WebSocket::close_or_cut(CloseCode code, std::string reason) {
    if (!co_await connection_->close_at_once(code, std::move(reason))) cut();
}

}  // namespace base
