#include "support/support.hpp"

#include <fstream>

namespace support {
namespace {

using namespace base;

class CollectingLogger final : public logging::Logger {
public:
    bool enabled(logging::Level, std::string_view) const override { return true; }
    void flush() override {}

    void log(const logging::Record& record) override {
        const std::lock_guard lock{mutex_};
        entries_.push_back({record.level, std::string{record.target}, std::string{record.message}});
    }

    std::vector<LogCapture::Entry> entries_from(std::size_t first) {
        const std::lock_guard lock{mutex_};
        return {entries_.begin() + static_cast<std::ptrdiff_t>(first), entries_.end()};
    }

private:
    std::mutex mutex_;
    std::vector<LogCapture::Entry> entries_;
};

CollectingLogger& collector() {
    static CollectingLogger instance;
    return instance;
}

}  // namespace

Task<bool> eventually(std::function<bool()> condition) {
    for (const Instant deadline = Clock::now() + 20s; Clock::now() < deadline; co_await sleep_for(2ms)) {
        if (condition()) co_return true;
    }
    co_return false;
}

LogCapture::LogCapture() : first_(collector().entries_from(0).size()) {
    logging::set_logger(collector());
    logging::set_max_level(logging::Level::trace);
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
    return collector().entries_from(first_);
}

std::string LogCapture::text() const {
    std::string text;
    for (const Entry& entry : entries()) text += entry.message + '\n';
    return text;
}

std::size_t LogCapture::count(std::string_view text) const {
    return std::ranges::count_if(entries(), [&](const Entry& entry) { return entry.message.contains(text); });
}

TemporaryFolder::TemporaryFolder() {
    std::string name = std::filesystem::temp_directory_path() / "zolvane-test-XXXXXX";
    if (!::mkdtemp(name.data())) panic("cannot create a temporary folder");
    path_ = name;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Path TemporaryFolder::write(const Path& name, std::string_view content) const {
    Path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream{file, std::ios::binary} << content;
    return file;
}

}  // namespace support
