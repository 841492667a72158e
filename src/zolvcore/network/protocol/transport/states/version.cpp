// The first state, and the timer that it starts: every period the manager must prove that it is still there.
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/states/setups.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport::states {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::states::version::version"};
constexpr logging::Target cell_log{"zolvcore::network::protocol::transport::cell::check_alive::check_alive"};

/// Judges by the requests that are still open rather than by the time of the last answer, which a late tick would get
/// wrong. An answer counts from the moment it is read, whatever the state or the dispatcher makes of it.
class LivenessCheck {
public:
    bool has_failed(const TransportData& transport) const {
        if (transport.reader_waits_for_dispatcher) return false;
        return transport.reader.is_awaiting_answer(CellCommand::check_alv, 0) || unchecked_state_ == transport.state;
    }

    void note_tick(const TransportData& transport) {
        unchecked_state_.reset();
        if (!transport.allows(CellCommand::check_alv)) unchecked_state_ = transport.state;
    }

private:
    /// The state at the last tick, if it allowed no check. Such states are meant to be brief.
    std::optional<TransportState> unchecked_state_;
};

/// Ends only when the manager has fallen silent.
Task<> check_until_silent(const TransportContext& context, Duration period) {
    LivenessCheck check;
    bool has_failed = false;
    const auto judge = [&](const TransportData& transport) { has_failed = check.has_failed(transport); };
    while (true) {
        co_await sleep_for(period);
        co_await update_transport(context, judge);
        if (has_failed) {
            // If it was this process that stood still, the answer lies unread in the socket.
            co_await sleep_for(period / 20);
            co_await update_transport(context, judge);
            if (has_failed) co_return;
        }
        co_await update_transport(context, [&](const TransportData& transport) { check.note_tick(transport); });
        cell_log.debug("Send Check Alv cell");
        // Not awaited: a manager that has stopped reading would stop the timer too.
        spawn(send_cell(context.connection, CellCommand::check_alv));
    }
}

Task<> check_alive_task(TransportContext context, Duration period, Receiver<std::monostate> lifeline) {
    const auto first = co_await race(lifeline.receive(), check_until_silent(context, period));
    if (first.index() == 0) {
        log.debug("Check Alive Callback received a channel closing message");
        co_return;
    }
    log.warn("Did not received check alive response in expected time");
    co_await apply_outcome(context.connection, Outcome::reconnect);
}

void begin_attempt(const ConnectionHandle& connection, TransportData& transport) {
    static std::uint64_t attempts = 0;
    transport.attempt = ++attempts;
    transport.status = AuthenticationStatus::in_progress;

    auto [lifeline, lifeline_end] = make_oneshot<std::monostate>();
    transport.check_alive_lifeline = std::move(lifeline);
    spawn(check_alive_task({connection, transport.attempt}, transport.check_alive_period, std::move(lifeline_end)));
}

}  // namespace

Task<Outcome> setup_version_state(const TransportContext& transport) {
    log.debug("Version state. Let's send cell");
    co_await update_transport(transport, [&](TransportData& data) { begin_attempt(transport.connection, data); });
    co_await cell::propose_version(transport.connection, rfc::latest);
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport::states
