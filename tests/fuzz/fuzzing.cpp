#include "fuzzing.hpp"

#include "base/async/runtime.hpp"
#include "logging/log.hpp"

namespace {

struct DiscardingLogger final : logging::Logger {
    bool enabled(logging::Level, std::string_view) const override { return true; }
    void log(const logging::Record&) override {}
    void flush() override {}
};

}  // namespace

std::vector<base::ByteView> pieces_of(base::ByteView input) {
    std::vector<base::ByteView> pieces;
    base::ByteReader reader{input};
    while (const auto size = reader.u8()) {
        pieces.push_back(*reader.take(std::min<std::size_t>(*size, reader.remaining())));
    }
    return pieces;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static auto* const logger = new DiscardingLogger;
    logging::set_logger(*logger);
    logging::set_max_level(logging::Level::trace);
    base::start_runtime(1).value();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz({data, size});
    return 0;
}
