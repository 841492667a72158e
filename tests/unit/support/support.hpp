// What every unit test may use: tests that are tasks, a captured log and a temporary folder.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "logging/log.hpp"

/// A test whose body is a task on the agent strand.
#define ASYNC_TEST(suite, name)                  \
    static base::Task<> suite##_##name##_body(); \
    TEST(suite, name) {                          \
        base::block_on(suite##_##name##_body()); \
    }                                            \
    static base::Task<> suite##_##name##_body()

/// ASSERT_TRUE for a task.
#define CO_ASSERT(condition)                        \
    do {                                            \
        if (!(condition)) {                         \
            ADD_FAILURE() << "failed: " #condition; \
            co_return;                              \
        }                                           \
    } while (false)

namespace support {

/// Whether the condition came true within a time that is generous even on a loaded machine.
base::Task<bool> eventually(std::function<bool()> condition);

/// Collects the records of every level that are logged while it exists.
class LogCapture {
public:
    struct Entry {
        logging::Level level;
        std::string target;
        std::string message;
    };

    LogCapture();

    std::vector<Entry> entries() const;
    /// The messages, one on each line.
    std::string text() const;
    /// How many messages contain the text.
    std::size_t count(std::string_view text) const;
    bool contains(std::string_view text) const { return count(text) > 0; }

private:
    std::size_t first_;
};

class TemporaryFolder {
public:
    TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder();

    const base::Path& path() const { return path_; }
    base::Path operator/(const base::Path& name) const { return path_ / name; }
    /// Writes a file, with any missing folders above it.
    base::Path write(const base::Path& name, std::string_view content) const;

private:
    base::Path path_;
};

}  // namespace support
