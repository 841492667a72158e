// Records in a file, which either only grows or is rolled away when it is full.
//
// An existing file is added to by default. A record is with the kernel when its append returns, so a crash loses
// none.
#pragma once

#include <mutex>

#include "base/unique_fd.hpp"
#include "logging/appender.hpp"
#include "logging/pattern_encoder.hpp"
#include "logging/roller.hpp"

namespace logging {

struct SizeTrigger {
    std::uint64_t limit;  ///< In bytes.

    bool should_roll(std::uint64_t length) const { return length > limit; }
    std::string debug_text() const;
};

/// When a file is rolled, and where to. The record that fills a file stays in it.
struct CompoundPolicy {
    SizeTrigger trigger;
    FixedWindowRoller roller;

    std::string debug_text() const;
};

/// What happens to the content of a file each time it is opened.
enum class OpenMode : bool { append, truncate };

class FileAppender : public Appender {
public:
    /// Expands the path's placeholders, creates its folders and opens the file.
    static base::Result<AppenderPtr> open(std::string_view path, PatternEncoder encoder);

    base::Result<> append_record(const Record& record) override;
    std::string debug_text() const override;

protected:
    FileAppender(std::string_view path, PatternEncoder encoder, OpenMode mode = OpenMode::append);

    static base::Result<AppenderPtr> opened(std::unique_ptr<FileAppender> appender);

    /// Called with the lock held.
    virtual base::Result<> after_write(const base::Path& /*path*/, std::uint64_t /*length*/) { return base::ok; }
    /// The next record opens the path again.
    void close_file() { file_ = {}; }

    const base::Path path_;
    const PatternEncoder encoder_;
    const OpenMode mode_;

private:
    base::Result<> ensure_open();

    std::mutex mutex_;
    base::UniqueFd file_;
    /// Counted, to save asking for the file's size at every record.
    std::uint64_t length_ = 0;
};

class RollingFileAppender final : public FileAppender {
public:
    static base::Result<AppenderPtr> open(std::string_view path, PatternEncoder encoder, CompoundPolicy policy,
                                          OpenMode mode = OpenMode::append);

    std::string debug_text() const override;

private:
    RollingFileAppender(std::string_view path, PatternEncoder encoder, CompoundPolicy policy, OpenMode mode)
        : FileAppender(path, std::move(encoder), mode), policy_(std::move(policy)) {}

    base::Result<> after_write(const base::Path& path, std::uint64_t length) override;

    const CompoundPolicy policy_;
};

}  // namespace logging
