// Records on the standard output, in colour where that is wanted.
#pragma once

#include "logging/appender.hpp"
#include "logging/pattern_encoder.hpp"

namespace logging {

/// Follows NO_COLOR, CLICOLOR_FORCE and CLICOLOR, in that order; without them, a terminal gets colour.
Styling console_styling(bool is_terminal);

class ConsoleAppender final : public Appender {
public:
    explicit ConsoleAppender(PatternEncoder encoder);

    base::Result<> append_record(const Record& record) override;

private:
    PatternEncoder encoder_;
    Styling styling_;
};

}  // namespace logging
