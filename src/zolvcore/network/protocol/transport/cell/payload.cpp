#include "zolvcore/network/protocol/transport/cell/payload.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace zolvcore::network::protocol::transport::cell {

Bytes terminated(std::initializer_list<std::string_view> fields) {
    ByteWriter payload;
    for (const auto field : fields) payload.text(field).u8(0);
    return payload.take();
}

std::vector<std::string_view> split_fields(std::string_view text) {
    auto fields = split(text, nul);
    if (fields.back().empty()) fields.pop_back();
    return fields;
}

std::string_view first_field(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

std::optional<std::string> refusal_reason(ByteView answer) {
    if (answer.size() <= 1) return std::nullopt;
    return to_utf8_lossy(text_of(answer.subspan(1)));
}

std::string byte_list(ByteView payload) {
    constexpr std::size_t most_shown = 1024;
    const ByteView shown = payload.first(std::min(payload.size(), most_shown));
    return fmt::format("[{}{}]", fmt::join(shown, ", "), shown.size() < payload.size() ? ", ..." : "");
}

Result<std::uint16_t> parse_port(std::string_view text) {
    if (const auto port = parse_integer<std::uint16_t>(text)) return *port;
    if (text.empty()) return fail("cannot parse integer from empty string");

    if (text.starts_with('+')) text.remove_prefix(1);
    const bool is_number = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    return fail(is_number ? "number too large to fit in target type" : "invalid digit found in string");
}

}  // namespace zolvcore::network::protocol::transport::cell
