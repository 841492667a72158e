// Hands folders and files to the administrator alone: owner 0, group 0, mode 0700 for a folder and 0600 for a file.
//
// A missing path needs no securing. A link is never followed, but refused. The first failure ends the work, and what
// was done until then stays done. Every call blocks: a task wraps it in `blocking`.
#pragma once

#include "base/files.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::system {

/// Creates the folder, with any that are missing above it, and secures it with everything in it.
Result<> secure_folder(const Path& path);
Result<> secure_folder_tree(const Path& path);
Result<> secure_file(const Path& path);

}  // namespace zolvcore::system
