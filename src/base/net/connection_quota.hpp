// How many connections each OS user may hold on one endpoint, and how long one may take to be admitted.
//
// A newcomer past its user's quota takes the place of that user's oldest connection that is only closing (lingering
// after a refusal), or else of the oldest that is still being admitted (in its handshakes, or not yet logged in), and
// is refused when there is none. So a user's idle connections cost only that
// user, and no more than the quota; those of another user are never touched. Users are told apart by the user id of
// the socket's creator, whether or not it has a name; the clients whose socket the kernel could not name share one
// quota. Safe on any thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/condition.hpp"

namespace base {

class ConnectionQuota {
public:
    /// The user id of the socket's creator; nothing when it is not known.
    using User = std::optional<std::uint32_t>;
    class Place;

    explicit ConnectionQuota(std::size_t per_user) : state_(std::make_shared<State>(per_user)) {}

    /// Nothing when the user already holds as many admitted connections as the quota allows. `held` is what the
    /// newcomer holds until it has a place, such as a turn among the clients not yet known: a connection that gives way
    /// to it keeps that until its place is gone, so that the connections still open, closing or not, stay within what
    /// the quota and those turns allow.
    std::optional<Place> enter(const User& user, std::shared_ptr<void> held = nullptr);

private:
    struct Entry {
        bool admitted = false;
        bool lingering = false;
        bool displaced = false;
        /// Once displaced: what the newcomer that took the place held, kept until this place is gone.
        std::shared_ptr<void> kept;
        Condition changed;
    };
    using Entries = std::list<std::shared_ptr<Entry>>;

    struct State {
        explicit State(std::size_t per_user) : per_user(per_user) {}
        const std::size_t per_user;
        /// Over the entries and their flags.
        std::mutex mutex;
        std::map<User, Entries> users;
    };

    std::shared_ptr<State> state_;
};

/// A connection's place in its user's quota, given up on destruction.
class ConnectionQuota::Place {
public:
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    ~Place() { leave(); }

    /// From now on the connection keeps its place until it ends. False, and nothing changes, when a newer connection
    /// has taken the place already: the connection is then no longer counted, and must end as a dismissed one.
    [[nodiscard]] bool admit();

    /// The connection has done with its place and is only closing: it still counts, but is the first of its user's to
    /// give way, admitted or not.
    void linger();

    /// Ends when a newer connection of the same user has taken this place, or at the deadline. Race it against the
    /// admission.
    Task<> dismissal(Instant deadline) const;
    /// The same without a deadline.
    Task<> displacement() const;
    bool is_displaced() const;
    const User& user() const { return user_; }

    /// Gives the place back now, as the end of the connection does, for a connection whose client has gone before its
    /// work has ended. Only `user` may be asked of it then.
    void leave();

private:
    friend ConnectionQuota;
    Place(std::shared_ptr<State> state, User user, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), user_(user), entry_(std::move(entry)) {}

    std::shared_ptr<State> state_;
    User user_;
    std::shared_ptr<Entry> entry_;
};

}  // namespace base
