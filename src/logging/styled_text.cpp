#include "logging/styled_text.hpp"

#include <algorithm>
#include <iterator>

#include "base/text.hpp"

namespace logging {

std::string to_ansi(const TextStyle& style) {
    std::string escape = "\x1b[0";
    if (style.text) escape += fmt::format(";3{}", std::to_underlying(*style.text));
    if (style.background) escape += fmt::format(";4{}", std::to_underlying(*style.background));
    if (style.intense) escape += *style.intense ? ";1" : ";22";
    return escape + 'm';
}

StyledText& StyledText::operator+=(StyledText more) {
    std::ranges::move(more.pieces_, std::back_inserter(pieces_));
    return *this;
}

std::size_t StyledText::width() const {
    return base::characters(render(Styling::plain)).size();
}

void StyledText::cut_to(std::size_t width) {
    for (auto& piece : pieces_) {
        auto* text = std::get_if<std::string>(&piece);
        if (!text) continue;
        const auto characters = base::characters(*text);
        if (characters.size() > width) text->resize(characters[width].data() - text->data());
        width -= std::min(width, characters.size());
    }
}

std::string StyledText::render(Styling styling) const {
    std::string rendered;
    for (const auto& piece : pieces_) {
        if (const auto* text = std::get_if<std::string>(&piece)) {
            rendered += *text;
        } else if (styling == Styling::ansi) {
            rendered += to_ansi(std::get<TextStyle>(piece));
        }
    }
    return rendered;
}

}  // namespace logging
