/*
 * Holds the users with an open graphical client in one set without a lock; inserting both tests
 * and takes a user's slot, and releasing a user who has none does nothing.
 */
#include "zolvcore/ipc/gui_sessions.hpp"

#include <set>

namespace zolvcore::ipc {
namespace {

std::set<OsUser>& users_with_gui() {
    static auto* const users = new std::set<OsUser>;
    return *users;
}

}  // namespace

bool admit_gui_session(const OsUser& user) {
    return users_with_gui().insert(user).second;
}

void release_gui_session(const OsUser& user) {
    users_with_gui().erase(user);
}

bool has_gui_session(const OsUser& user) {
    return users_with_gui().contains(user);
}

bool has_any_gui_session() {
    return !users_with_gui().empty();
}

}  // namespace zolvcore::ipc
