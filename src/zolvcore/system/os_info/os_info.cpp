#include "zolvcore/system/os_info/os_info.hpp"

#include <sys/utsname.h>

#include <array>

#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace zolvcore::system::os_info {
namespace {

/// The value of a `KEY=value` line, without its quotes; nothing when it is empty.
std::optional<std::string> find_entry(std::string_view file, std::string_view key) {
    for (const auto line : lines(file)) {
        const auto entry = split_once(trim(line), "=");
        if (!entry || entry->first != key) continue;

        auto value = entry->second;
        const bool is_quoted =
            value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'');
        if (is_quoted) value = value.substr(1, value.size() - 2);
        if (!value.empty()) return std::string{value};
    }
    return std::nullopt;
}

std::optional<std::string> as_semantic_version(std::string_view version) {
    std::array<std::uint64_t, 3> numbers{};
    const auto parts = split(version, ".");
    if (parts.size() > numbers.size()) return std::nullopt;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto number = parse_integer<std::uint64_t>(parts[i]);
        if (!number) return std::nullopt;
        numbers[i] = *number;
    }
    return fmt::format("{}", fmt::join(numbers, "."));
}

}  // namespace

OsRelease parse_os_release(std::string_view os_release, std::string_view lsb_release) {
    const auto find = [&](std::string_view os_key, std::string_view lsb_key) {
        const auto value = find_entry(os_release, os_key);
        return value ? value : find_entry(lsb_release, lsb_key);
    };
    return {
        .name = find("NAME", "DISTRIB_ID"),
        .version = find("VERSION_ID", "DISTRIB_RELEASE"),
        .id = to_ascii_lower(find("ID", "DISTRIB_ID").value_or("")),
        .is_rolling = find("BUILD_ID", "DISTRIB_RELEASE") == "rolling",
    };
}

Task<OsRelease> read_os_release() {
    return blocking([] {
        return parse_os_release(read_text_file("/etc/os-release").value_or(""),
                                read_text_file("/etc/lsb-release").value_or(""));
    });
}

std::string os_description(const OsRelease& release) {
    return release.name.value_or("Unknown system") + " " + release.version.value_or("(Unknown version)");
}

std::string os_kind(const OsRelease& release) {
    const bool is_known = release.id == "debian" || release.id == "ubuntu" || release.id == "android";
    return is_known ? release.id : "unknown";
}

std::string os_version(const OsRelease& release) {
    const auto version = to_ascii_lower(release.version.value_or("unknown"));
    if (!release.is_rolling) return as_semantic_version(version).value_or(version);

    const bool has_label = release.version && version != "rolling";
    return has_label ? fmt::format("rolling release ({})", version) : "rolling release";
}

std::string host_name() {
    utsname names{};
    if (::uname(&names) != 0 || !is_utf8(names.nodename)) return "Unknown hostname";
    return names.nodename;
}

}  // namespace zolvcore::system::os_info
