// A destination of log records.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "logging/log.hpp"

namespace logging {

class Appender {
public:
    virtual ~Appender() = default;

    /// Safe on any thread; records never interleave.
    virtual base::Result<> append_record(const Record& record) = 0;
    /// For an appender that holds records back.
    virtual void flush() {}
    /// Its kind and settings, for diagnostics.
    virtual std::string debug_text() const = 0;
};

using AppenderPtr = std::unique_ptr<Appender>;

}  // namespace logging
