#include "logging/console_appender.hpp"

#include <unistd.h>

#include <cstdio>

#include "logging/placeholders.hpp"

namespace logging {

Styling console_styling(bool is_terminal) {
    if (environment_text("NO_COLOR").value_or("0") != "0") return Styling::plain;
    if (environment_text("CLICOLOR_FORCE").value_or("0") != "0") return Styling::ansi;
    if (environment_text("CLICOLOR") == "0") return Styling::plain;
    return is_terminal ? Styling::ansi : Styling::plain;
}

ConsoleAppender::ConsoleAppender(PatternEncoder encoder)
    : encoder_(std::move(encoder)), styling_(console_styling(::isatty(STDOUT_FILENO) == 1)) {}

base::Result<> ConsoleAppender::append_record(const Record& record) {
    // One call, which holds the stream's lock, keeps the line whole.
    const std::string line = encoder_.encode_record(record, styling_);
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        return base::fail_errno();
    }
    return base::ok;
}

}  // namespace logging
