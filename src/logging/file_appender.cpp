#include "logging/file_appender.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "logging/placeholders.hpp"

namespace logging {

using namespace base;

std::string SizeTrigger::debug_text() const {
    return fmt::format("SizeTrigger {{ limit: {} }}", limit);
}

std::string CompoundPolicy::debug_text() const {
    return fmt::format("CompoundPolicy {{ trigger: {}, roller: {} }}", trigger.debug_text(), roller.debug_text());
}

FileAppender::FileAppender(std::string_view path, PatternEncoder encoder, OpenMode mode)
    : path_(expand_placeholders(path)), encoder_(std::move(encoder)), mode_(mode) {}

Result<AppenderPtr> FileAppender::open(std::string_view path, PatternEncoder encoder) {
    return opened(std::unique_ptr<FileAppender>{new FileAppender{path, std::move(encoder)}});
}

Result<AppenderPtr> FileAppender::opened(std::unique_ptr<FileAppender> appender) {
    if (const auto created = create_folders(appender->path_.parent_path()); !created) return fail(created.error());
    if (const auto open = appender->ensure_open(); !open) return fail(open.error());
    return appender;
}

Result<> FileAppender::append_record(const Record& record) {
    const std::lock_guard lock{mutex_};
    if (auto open = ensure_open(); !open) return open;
    const std::string line = encoder_.encode_record(record);
    if (auto written = write_all(file_.get(), line); !written) return written;
    length_ += line.size();
    return after_write(path_, length_);
}

std::string FileAppender::debug_text() const {
    return fmt::format("FileAppender {{ path: {}, encoder: {} }}", in_quotes(path_.native()), encoder_.debug_text());
}

Result<> FileAppender::ensure_open() {
    if (file_) return ok;
    const int old_content = mode_ == OpenMode::append ? O_APPEND : O_TRUNC;
    UniqueFd file{::open(path_.c_str(), O_WRONLY | old_content | O_CREAT | O_CLOEXEC, 0666)};
    struct stat status{};
    if (!file || ::fstat(file.get(), &status) != 0) return fail_errno();
    file_ = std::move(file);
    length_ = status.st_size;
    return ok;
}

Result<AppenderPtr> RollingFileAppender::open(std::string_view path, PatternEncoder encoder, CompoundPolicy policy,
                                              OpenMode mode) {
    return opened(
        std::unique_ptr<FileAppender>{new RollingFileAppender{path, std::move(encoder), std::move(policy), mode}});
}

std::string RollingFileAppender::debug_text() const {
    return fmt::format("RollingFileAppender {{ path: {}, append: {}, encoder: {}, policy: {} }}",
                       in_quotes(path_.native()), mode_ == OpenMode::append, encoder_.debug_text(),
                       policy_.debug_text());
}

Result<> RollingFileAppender::after_write(const Path& path, std::uint64_t length) {
    if (!policy_.trigger.should_roll(length)) return ok;
    close_file();
    return policy_.roller.roll_file(path);
}

}  // namespace logging
