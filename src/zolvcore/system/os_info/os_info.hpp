// Which machine and which operating system this is, in the words that managers expect.
#pragma once

#include <optional>
#include <string>

#include "zolvcore/prelude.hpp"

namespace zolvcore::system::os_info {

struct OsRelease {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::string id;  ///< In lower case.
    bool is_rolling = false;
};

/// From the texts of /etc/os-release and, for what that lacks, /etc/lsb-release.
OsRelease parse_os_release(std::string_view os_release, std::string_view lsb_release);
Task<OsRelease> read_os_release();

/// The name and the version, such as "Debian GNU/Linux 12".
std::string os_description(const OsRelease& release);
/// "debian", "ubuntu", "android" or "unknown".
std::string os_kind(const OsRelease& release);
/// In lower case; a version of up to three numbers is written as three, so that "22.04" becomes "22.4.0".
std::string os_version(const OsRelease& release);

std::string host_name();

}  // namespace zolvcore::system::os_info
