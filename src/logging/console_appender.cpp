#include "logging/console_appender.hpp"

#include <unistd.h>

#include "logging/placeholders.hpp"

namespace logging {

Styling console_styling(bool is_terminal) {
    if (environment_text("NO_COLOR").value_or("0") != "0") return Styling::plain;
    if (environment_text("CLICOLOR_FORCE").value_or("0") != "0") return Styling::ansi;
    if (environment_text("CLICOLOR") == "0") return Styling::plain;
    return is_terminal ? Styling::ansi : Styling::plain;
}

ConsoleAppender::ConsoleAppender(PatternEncoder encoder, ConsoleOptions options)
    : encoder_(std::move(encoder)),
      stream_(options.stream == ConsoleStream::output ? stdout : stderr),
      do_write_(options.do_write),
      styling_(console_styling(::isatty(::fileno(stream_)) == 1)) {}

base::Result<> ConsoleAppender::append_record(const Record& record) {
    if (!do_write_) return base::ok;
    // One call, which holds the stream's lock, keeps the line whole.
    const std::string line = encoder_.encode_record(record, styling_);
    if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size() || std::fflush(stream_) != 0) {
        return base::fail_errno();
    }
    return base::ok;
}

std::string ConsoleAppender::debug_text() const {
    return fmt::format("ConsoleAppender {{ encoder: {}, do_write: {} }}", encoder_.debug_text(), do_write_);
}

}  // namespace logging
