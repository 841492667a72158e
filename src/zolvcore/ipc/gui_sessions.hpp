// Which users have a graphical client open. Each may have one; clients without a user count as one user. For the agent
// strand only.
#pragma once

#include "zolvcore/ipc/os_user.hpp"

namespace zolvcore::ipc {

/// Takes the user's one slot; false when it is taken.
bool admit_gui_session(const OsUser& user);
void release_gui_session(const OsUser& user);

bool has_gui_session(const OsUser& user);
bool has_any_gui_session();

/// Published after a release. By the time it is handled, the user may have opened another client.
struct GuiSessionClosedEvent {
    OsUser user;
};

}  // namespace zolvcore::ipc
