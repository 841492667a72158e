// Turns a record into a line, after a pattern such as "{h({l:<5})} {d(%H:%M:%S)} {m}{n}".
//
// The pattern is compiled once. A mistake in it is shown on every line, as "{ERROR: ...}" in its place. An encoder
// never changes, so any number of threads may use it at once.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "logging/log.hpp"
#include "logging/styled_text.hpp"

namespace logging {

/// Yields one part of a record's line.
using PatternElement = std::function<StyledText(const Record&)>;

class PatternEncoder {
public:
    static PatternEncoder from_pattern(std::string_view pattern);

    std::string encode_record(const Record& record, Styling styling = Styling::plain) const;
    std::string debug_text() const;

private:
    PatternEncoder(std::string_view pattern, PatternElement line) : pattern_(pattern), line_(std::move(line)) {}

    std::string pattern_;
    PatternElement line_;
};

/// The calling thread's values for "{X(key)(default)}".
std::map<std::string, std::string>& diagnostic_context();

}  // namespace logging
