// Text with changes of colour in it. The changes have no width, and only a colour terminal is shown them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace logging {

/// Numbered as ANSI numbers them.
enum class TermColor : std::uint8_t { black, red, green, yellow, blue, magenta, cyan, white };

/// An empty style is the terminal's default.
struct TextStyle {
    std::optional<TermColor> text = {};
    std::optional<TermColor> background = {};
    std::optional<bool> intense = {};
};

std::string to_ansi(const TextStyle& style);

enum class Styling : bool { plain, ansi };

class StyledText {
public:
    StyledText() = default;
    StyledText(std::string text) : pieces_{std::move(text)} {}
    StyledText(TextStyle style) : pieces_{style} {}

    StyledText& operator+=(StyledText more);

    /// In characters.
    std::size_t width() const;
    /// Keeps the first characters, and every change of style.
    void cut_to(std::size_t width);

    std::string render(Styling styling) const;

private:
    std::vector<std::variant<std::string, TextStyle>> pieces_;
};

}  // namespace logging
