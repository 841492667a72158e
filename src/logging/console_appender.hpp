// Records on a standard stream, in colour where that is wanted.
#pragma once

#include <cstdio>

#include "logging/appender.hpp"
#include "logging/pattern_encoder.hpp"

namespace logging {

/// Follows NO_COLOR, CLICOLOR_FORCE and CLICOLOR, in that order; without them, a terminal gets colour.
Styling console_styling(bool is_terminal);

enum class ConsoleStream : bool { output, error };

struct ConsoleOptions {
    ConsoleStream stream = ConsoleStream::output;
    /// Without it, records are accepted and discarded.
    bool do_write = true;
};

class ConsoleAppender final : public Appender {
public:
    explicit ConsoleAppender(PatternEncoder encoder, ConsoleOptions options = {});

    base::Result<> append_record(const Record& record) override;
    std::string debug_text() const override;

private:
    PatternEncoder encoder_;
    std::FILE* stream_;
    bool do_write_;
    Styling styling_;
};

}  // namespace logging
