// Locks for tasks. A guard owns its hold: it can be moved, it keeps the value alive, and it keeps references into the
// value valid across `co_await`.
//
// Writers are served in the order in which they asked. A reader waits only for a writer that holds the lock, never
// for one that waits, so nested reads cannot deadlock. No lock is re-entrant for a writer.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <variant>

#include "base/async/condition.hpp"

namespace base {

using Where = std::source_location;

namespace detail {

/// The queue of one lock: who holds it and who waits, in order of arrival.
class LockQueue {
public:
    enum class Mode { read, write };
    class Place;

    /// In a debug build, a wait longer than `patience` ends the process with the places of the holders.
    explicit LockQueue(Duration patience) : patience_(patience) {}

    static Task<Place> acquire(std::shared_ptr<LockQueue> queue, Mode mode, Where where);

private:
    struct Claim {
        Mode mode;
        Where where;
        bool granted = false;
    };
    using Claims = std::list<Claim>;

    bool try_grant(Claims::iterator claim);
    Task<> report_deadlock_later();

    const Duration patience_;
    std::mutex mutex_;
    Claims claims_;
    Condition changed_;
};

/// A place in a lock's queue, given up on destruction.
class LockQueue::Place {
public:
    Place() = default;
    Place(std::shared_ptr<LockQueue> queue, Mode mode, Where where);
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    ~Place() { leave(); }

    void leave();
    void downgrade();

private:
    friend LockQueue;
    std::shared_ptr<LockQueue> queue_;
    Claims::iterator claim_;
};

}  // namespace detail

/// A hold on a locked value: shared when T is const, exclusive otherwise.
template <class T>
class [[nodiscard]] Guard {
public:
    Guard() = default;
    Guard(detail::LockQueue::Place place, T& value) : place_(std::move(place)), value_(&value) {}
    Guard(Guard&& other) noexcept : place_(std::move(other.place_)), value_(std::exchange(other.value_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
        place_ = std::move(other.place_);
        value_ = std::exchange(other.value_, nullptr);
        return *this;
    }
    ~Guard() = default;

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

    /// Lets go before the end of the scope.
    void release() { *this = {}; }

    /// Lets readers in, with no writer in between.
    Guard<const T> downgrade() && {
        place_.downgrade();
        return {std::move(place_), *std::exchange(value_, nullptr)};
    }

private:
    detail::LockQueue::Place place_;
    T* value_ = nullptr;
};

template <class T>
using ReadGuard = Guard<const T>;
template <class T>
using WriteGuard = Guard<T>;

/// A value behind a read-write lock. Made by `make_locked`, reached by `acquire_read_owned` and `acquire_write_owned`.
template <class T>
class RwLock {
public:
    template <class... Arguments>
    explicit RwLock(Duration patience, Arguments&&... arguments)
        : queue_(patience), value_{std::forward<Arguments>(arguments)...} {}

    template <class Held>
    static Task<Guard<Held>> acquire(std::shared_ptr<RwLock> lock, Where where) {
        using Queue = detail::LockQueue;
        constexpr auto mode = std::is_const_v<Held> ? Queue::Mode::read : Queue::Mode::write;
        co_return Guard<Held>{co_await Queue::acquire({lock, &lock->queue_}, mode, where), lock->value_};
    }

private:
    detail::LockQueue queue_;
    T value_;
};

/// A shared handle on a locked value. Handles compare by identity.
template <class T>
using Shared = std::shared_ptr<RwLock<T>>;
template <class T>
using Weak = std::weak_ptr<RwLock<T>>;

/// Read-write locks are held briefly, so a long wait for one is a deadlock.
inline constexpr Duration deadlock_patience = 30s;

template <class T, class... Arguments>
Shared<T> make_locked(Arguments&&... arguments) {
    return std::make_shared<RwLock<T>>(deadlock_patience, std::forward<Arguments>(arguments)...);
}

template <class T>
Task<ReadGuard<T>> acquire_read_owned(Shared<T> lock, Where where = Where::current()) {
    return RwLock<T>::template acquire<const T>(std::move(lock), where);
}

template <class T>
Task<WriteGuard<T>> acquire_write_owned(Shared<T> lock, Where where = Where::current()) {
    return RwLock<T>::template acquire<T>(std::move(lock), where);
}

/// Lets tasks take turns at something slow, such as a save. Waiting long for it is no fault.
template <class T = std::monostate>
class Mutex {
public:
    Task<Guard<T>> lock(Where where = Where::current()) { return acquire_write_owned(lock_, where); }

private:
    Shared<T> lock_ = std::make_shared<RwLock<T>>(Duration::max());
};

/// What a mutex without a value hands out.
using Turn = Guard<std::monostate>;

/// One mutex for each name, for as long as somebody holds it or waits for it. For the agent strand only.
class KeyedMutex {
public:
    Task<Turn> lock(const std::string& key, Where where = Where::current());

private:
    std::map<std::string, Weak<std::monostate>> locks_;
};

}  // namespace base
