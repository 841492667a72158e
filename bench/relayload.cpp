// relayload: load generator for TCP relays that end in a SOCKS5 proxy.
//
//   relayload socks HOST PORT
//       SOCKS5 server on PORT of the local address HOST.
//       Accepts any CONNECT and plays the destination itself.
//   relayload run HOST PORT [--via SOCKSPORT] [--pid PID]
//       Measures the path to HOST:PORT, prints one JSON line, exits 1 if any phase failed.
//       --via talks to the SOCKS5 server directly; --pid adds that process's resident memory.
//
// Requests to the destination, any number per connection (integers are 64-bit big-endian):
//   'S' offset length   sink: that range of the test pattern follows
//   'D' offset length   source: send back that range of the test pattern
//   'V'                 verdict: '+' if all sunk data matched the pattern, else '-'
//   'E'                 echo this byte and everything after it

#include <arpa/inet.h>
#include <endian.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::literals;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

constexpr char sink_request = 'S', source_request = 'D', verdict_request = 'V', echo_request = 'E';
constexpr char verdict_intact = '+', verdict_corrupt = '-';
constexpr char socks_ipv4 = 1, socks_name = 3, socks_ipv6 = 4;

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

sockaddr_in ipv4_address(in_addr_t network_order, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = network_order;
    address.sin_port = htons(port);
    return address;
}

// A blocking TCP socket whose operations throw on error, early end of stream or deadline.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {
        if (fd_ < 0) throw_errno("socket");
        set_option(IPPROTO_TCP, TCP_NODELAY, 1);
    }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }

    static Socket connect_to(const sockaddr_in& address, Deadline deadline) {
        Socket s(socket(AF_INET, SOCK_STREAM, 0));
        s.deadline_ = deadline;
        // Blocked calls wake up this often to look at the deadline.
        const timeval tick{0, 50'000};
        s.set_option(SOL_SOCKET, SO_RCVTIMEO, tick);
        s.set_option(SOL_SOCKET, SO_SNDTIMEO, tick);
        s.retry("connect", [&] { return connect(s.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address); });
        return s;
    }

    int fd() const { return fd_; }

    template <class T>
    void set_option(int level, int name, const T& value) {
        if (setsockopt(fd_, level, name, &value, sizeof value) < 0) throw_errno("setsockopt");
    }

    void write(std::string_view data) {
        while (!data.empty()) {
            data.remove_prefix(retry("send", [&] { return send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }));
        }
    }

    // Returns 0 at end of stream.
    size_t read_or_end(char* buffer, size_t size) {
        return retry("recv", [&] { return recv(fd_, buffer, size, 0); });
    }

    size_t read_some(char* buffer, size_t size) {
        const size_t got = read_or_end(buffer, size);
        if (got == 0) throw std::runtime_error("stream ended early");
        return got;
    }

    std::string read(size_t size) {
        std::string data(size, '\0');
        for (size_t got = 0; got < size;) got += read_some(&data[got], size - got);
        return data;
    }

    void expect(std::string_view data, const char* complaint) {
        if (read(data.size()) != data) throw std::runtime_error(complaint);
    }

private:
    template <class Call>
    size_t retry(const char* what, Call call) {
        while (Clock::now() < deadline_) {
            const ssize_t result = call();
            if (result >= 0) return static_cast<size_t>(result);
            if (errno != EAGAIN && errno != EINTR && errno != EINPROGRESS && errno != EALREADY) throw_errno(what);
        }
        throw std::runtime_error(what + ": timed out"s);
    }

    int fd_;
    Deadline deadline_ = Deadline::max();
};

// ---- Test pattern ----

// The period is prime so that lost or repeated buffers never line up with it, and small enough
// to stay in cache, so that comparing every byte is cheap.
constexpr size_t pattern_period = 65'537;
constexpr size_t chunk_size = 128 * 1024;

struct Range {
    uint64_t offset, length;
};

// The first chunk_size bytes (at most) of a range of the endless pattern.
std::string_view pattern_at(Range range) {
    static const std::string bytes = [] {
        std::string b(pattern_period + chunk_size, '\0');
        std::mt19937 random;
        for (size_t i = 0; i < b.size(); ++i) {
            b[i] = i < pattern_period ? static_cast<char>(random()) : b[i - pattern_period];
        }
        return b;
    }();
    return std::string_view(bytes).substr(range.offset % pattern_period, std::min<uint64_t>(range.length, chunk_size));
}

void write_pattern(Socket& s, Range range) {
    while (range.length > 0) {
        const std::string_view chunk = pattern_at(range);
        s.write(chunk);
        range = {range.offset + chunk.size(), range.length - chunk.size()};
    }
}

// Consumes the whole range and tells whether it matched.
bool read_pattern(Socket& s, Range range) {
    char buffer[chunk_size];
    bool intact = true;
    while (range.length > 0) {
        const std::string_view wanted = pattern_at(range);
        const size_t got = s.read_some(buffer, wanted.size());
        intact &= std::memcmp(buffer, wanted.data(), got) == 0;
        range = {range.offset + got, range.length - got};
    }
    return intact;
}

void write_request(Socket& s, char kind, Range range) {
    const uint64_t wire[] = {htobe64(range.offset), htobe64(range.length)};
    s.write(kind + std::string(reinterpret_cast<const char*>(wire), sizeof wire));
}

Range read_range(Socket& s) {
    uint64_t wire[2];
    std::memcpy(wire, s.read(sizeof wire).data(), sizeof wire);
    return {be64toh(wire[0]), be64toh(wire[1])};
}

// ---- Server ----

void accept_socks(Socket& s) {
    const std::string greeting = s.read(2);
    if (greeting[0] != 5) throw std::runtime_error("not SOCKS5");
    if (s.read(static_cast<uint8_t>(greeting[1])).find('\0') == std::string::npos) {
        s.write("\5\xff"sv);
        throw std::runtime_error("client insists on authentication");
    }
    s.write("\5\0"sv);

    const std::string request = s.read(4);
    switch (request[3]) {  // Skip the address and the port.
        case socks_ipv4: s.read(4 + 2); break;
        case socks_ipv6: s.read(16 + 2); break;
        case socks_name: s.read(static_cast<uint8_t>(s.read(1)[0]) + 2u); break;
        default: throw std::runtime_error("unknown address type");
    }
    if (request[1] != 1) {
        s.write("\5\7\0\1\0\0\0\0\0\0"sv);
        throw std::runtime_error("not a CONNECT");
    }
    s.write("\5\0\0\1\0\0\0\0\0\0"sv);
}

void serve_echo(Socket& s) {
    s.write({&echo_request, 1});
    char buffer[16 * 1024];
    while (const size_t got = s.read_or_end(buffer, sizeof buffer)) s.write({buffer, got});
}

void serve_requests(Socket& s) {
    bool intact = true;
    for (char kind; s.read_or_end(&kind, 1);) {
        switch (kind) {
            case sink_request: intact &= read_pattern(s, read_range(s)); break;
            case source_request: write_pattern(s, read_range(s)); break;
            case verdict_request: s.write({intact ? &verdict_intact : &verdict_corrupt, 1}); break;
            case echo_request: return serve_echo(s);
            default: throw std::runtime_error("unknown request");
        }
    }
}

// One thread per connection. Spare threads wait in accept(), so a connection seldom pays for
// starting one. The caller has already counted this thread in `spare`.
void server_thread(int listener, std::atomic<int>& spare) {
    constexpr int max_spare = 8;
    do {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) std::this_thread::sleep_for(10ms);  // Usually out of descriptors.
        if (--spare == 0) {
            ++spare;
            std::thread(server_thread, listener, std::ref(spare)).detach();
        }
        try {
            Socket s(fd);
            accept_socks(s);
            serve_requests(s);
        } catch (const std::exception&) {
            // The client sees the connection close and reports it.
        }
    } while (++spare <= max_spare);
    --spare;
}

[[noreturn]] void run_server(const std::string& host, uint16_t port) {
    Socket listener(socket(AF_INET, SOCK_STREAM, 0));
    listener.set_option(SOL_SOCKET, SO_REUSEADDR, 1);
    const sockaddr_in address = ipv4_address(inet_addr(host.c_str()), port);
    if (bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) throw_errno("bind");
    if (listen(listener.fd(), SOMAXCONN) < 0) throw_errno("listen");
    std::atomic<int> spare{1};
    std::thread(server_thread, listener.fd(), std::ref(spare)).detach();
    for (;;) pause();
}

// ---- Client ----

// How long each phase offers load, and when it gives up. The limits add up to 13.9 s.
constexpr auto bulk_time = 1500ms, bulk_limit = 2500ms;
constexpr auto loop_time = 1000ms, loop_limit = 1400ms;
constexpr auto crowd_limit = 3600ms;
constexpr auto whole_run_limit = 14700ms;
constexpr size_t max_round_trips = 50'000;
constexpr size_t max_connects = 5'000;  // Well short of exhausting the ephemeral ports.
constexpr size_t crowd_size = 1'000;

class Target {
public:
    Target(const std::string& host, uint16_t port, std::optional<uint16_t> socks_port) {
        if (socks_port) {
            address_ = ipv4_address(htonl(INADDR_LOOPBACK), *socks_port);
            socks_request_ = connect_request(host, port);
        } else {
            address_ = ipv4_address(resolve(host), port);
        }
    }

    Socket open(Deadline deadline) const {
        Socket s = Socket::connect_to(address_, deadline);
        if (!socks_request_.empty()) {
            s.write("\5\1\0"sv);
            s.expect("\5\0"sv, "SOCKS5 greeting refused");
            s.write(socks_request_);
            if (s.read(10).compare(0, 4, "\5\0\0\1"sv) != 0) throw std::runtime_error("SOCKS5 CONNECT refused");
        }
        return s;
    }

private:
    static in_addr_t resolve(const std::string& host) {
        addrinfo hints{}, *found = nullptr;
        hints.ai_family = AF_INET;
        if (const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found)) {
            throw std::runtime_error(host + ": " + gai_strerror(error));
        }
        const in_addr_t address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(found);
        return address;
    }

    static std::string connect_request(const std::string& host, uint16_t port) {
        if (host.size() > 255) throw std::runtime_error("host name too long");
        char ip[4];
        const std::string address = inet_pton(AF_INET, host.c_str(), ip) == 1
                                        ? socks_ipv4 + std::string(ip, sizeof ip)
                                        : std::string{socks_name, static_cast<char>(host.size())} + host;
        return "\5\1\0"s + address + static_cast<char>(port >> 8) + static_cast<char>(port);
    }

    sockaddr_in address_;
    std::string socks_request_;  // Empty when connecting directly.
};

class Report {
public:
    void add(const std::string& key, const std::string& json) { fields_ += '"' + key + "\":" + json + ','; }

    void add(const std::string& key, double value, int decimals) {
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        add(key, text);
    }

    // Runs one phase. If it fails, its figures are left out and the reason goes into "errors".
    template <class Body>
    bool phase(const std::string& name, Body body) {
        try {
            body();
            return true;
        } catch (const std::exception& e) {
            errors_ += (errors_.empty() ? "\"" : ",\"") + name + ": " + e.what() + '"';
            return false;
        }
    }

    // Returns the exit status.
    int print() const {
        std::printf("{%s\"errors\":[%s]}\n", fields_.c_str(), errors_.c_str());
        return errors_.empty() ? 0 : 1;
    }

private:
    std::string fields_, errors_;
};

// Requests grow with the amount already moved: few on a fast path, little overrun on a slow one.
Range next_range(Range previous, uint64_t moved) {
    return {previous.offset + previous.length, std::max<uint64_t>(moved / 32, chunk_size)};
}

// Also exposes surplus bytes, which would arrive in place of the verdict.
void check_verdict(Socket& s) {
    s.write({&verdict_request, 1});
    s.expect({&verdict_intact, 1}, "data corrupted");
}

// A transfer moves pattern data, starting at `offset`, until `stop`, and returns the byte count.
using Transfer = uint64_t (*)(Socket&, uint64_t offset, Deadline stop);

uint64_t upload(Socket& s, uint64_t offset, Deadline stop) {
    uint64_t moved = 0;
    for (Range range{offset, 0}; Clock::now() < stop; moved += range.length) {
        range = next_range(range, moved);
        write_request(s, sink_request, range);
        write_pattern(s, range);
    }
    check_verdict(s);
    return moved;
}

uint64_t download(Socket& s, uint64_t offset, Deadline stop) {
    uint64_t moved = 0;
    Range current = next_range({offset, 0}, moved);
    write_request(s, source_request, current);
    for (bool more = true; more;) {
        // Ask one request ahead so that the source never idles.
        const Range next = next_range(current, moved);
        more = Clock::now() < stop;
        if (more) write_request(s, source_request, next);
        if (!read_pattern(s, current)) throw std::runtime_error("data corrupted");
        moved += current.length;
        current = next;
    }
    check_verdict(s);
    return moved;
}

double gigabits_per_second(const Target& target, Transfer transfer, size_t streams) {
    const auto start = Clock::now();
    std::vector<std::future<uint64_t>> transfers;
    for (size_t i = 0; i < streams; ++i) {
        transfers.push_back(std::async(std::launch::async, [&, i] {
            Socket s = target.open(start + bulk_limit);
            // Distinct offsets expose data delivered to the wrong stream.
            return transfer(s, i * pattern_period / streams, start + bulk_time);
        }));
    }
    uint64_t bytes = 0;
    for (auto& t : transfers) bytes += t.get();
    return static_cast<double>(bytes) * 8e-9 / seconds_since(start);
}

void echo_byte(Socket& s, char byte) {
    s.write({&byte, 1});
    s.expect({&byte, 1}, "echo corrupted");
}

Socket open_echo(const Target& target, Deadline deadline) {
    Socket s = target.open(deadline);
    echo_byte(s, echo_request);
    return s;
}

void measure_round_trips(const Target& target, Report& report) {
    const auto start = Clock::now();
    Socket s = open_echo(target, start + loop_limit);
    std::vector<double> micros;
    do {
        const auto sent = Clock::now();
        echo_byte(s, static_cast<char>(micros.size()));
        micros.push_back(seconds_since(sent) * 1e6);
    } while (micros.size() < max_round_trips && Clock::now() < start + loop_time);
    std::sort(micros.begin(), micros.end());
    report.add("rtt_median_us", micros[micros.size() / 2], 1);
    report.add("rtt_p99_us", micros[micros.size() * 99 / 100], 1);
}

double connects_per_second(const Target& target) {
    const auto start = Clock::now();
    size_t count = 0;
    for (; count < max_connects && Clock::now() < start + loop_time; ++count) open_echo(target, start + loop_limit);
    return static_cast<double>(count) / seconds_since(start);
}

// Opens crowd_size connections, then has each echo its own number. Returns them still open.
std::vector<Socket> open_crowd(const Target& target) {
    const Deadline deadline = Clock::now() + crowd_limit;
    const auto tag = [](size_t i) { return echo_request + std::to_string(crowd_size + i); };
    std::vector<Socket> crowd;
    while (crowd.size() < crowd_size) crowd.push_back(target.open(deadline));
    for (size_t i = 0; i < crowd_size; ++i) crowd[i].write(tag(i));
    for (size_t i = 0; i < crowd_size; ++i) crowd[i].expect(tag(i), "echo corrupted");
    return crowd;
}

std::string resident_kib(int pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long total_pages, resident_pages;
    if (!(statm >> total_pages >> resident_pages)) return "null";
    return std::to_string(resident_pages * (sysconf(_SC_PAGESIZE) / 1024));
}

// Backstop for what has no deadline of its own, such as name resolution.
void limit_whole_run() {
    std::thread([] {
        std::this_thread::sleep_for(whole_run_limit);
        std::puts(R"({"errors":["run: timed out"]})");
        std::fflush(stdout);
        _exit(1);
    }).detach();
}

int run_client(const Target& target, std::optional<int> pid) {
    Report report;
    if (pid) report.add("rss_idle_kib", resident_kib(*pid));
    report.phase("upload", [&] { report.add("up_gbps", gigabits_per_second(target, upload, 1), 3); });
    report.phase("download", [&] { report.add("down_gbps", gigabits_per_second(target, download, 1), 3); });
    report.phase("download8", [&] { report.add("down8_gbps", gigabits_per_second(target, download, 8), 3); });
    report.phase("rtt", [&] { measure_round_trips(target, report); });
    report.phase("connects", [&] { report.add("connects_per_s", connects_per_second(target), 0); });
    const bool crowd_ok = report.phase("open1000", [&] {
        const std::vector<Socket> crowd = open_crowd(target);
        if (pid) report.add("rss_open1000_kib", resident_kib(*pid));
    });
    report.add("open1000_ok", crowd_ok ? "true" : "false");
    return report.print();
}

// ---- Command line ----

template <class Number>
Number parse_positive(const std::string& text) {
    Number value{};
    const char* end = text.data() + text.size();
    if (std::from_chars(text.data(), end, value).ptr != end || value <= 0) {
        throw std::runtime_error("bad number: " + text);
    }
    return value;
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int dispatch(const std::vector<std::string>& args) {
    const std::runtime_error usage("usage: socks HOST PORT | run HOST PORT [--via SOCKSPORT] [--pid PID]");
    if (args.size() == 3 && args[0] == "socks") run_server(args[1], parse_positive<uint16_t>(args[2]));
    if (args.size() < 3 || args.size() % 2 == 0 || args[0] != "run") throw usage;

    std::optional<uint16_t> via;
    std::optional<int> pid;
    for (size_t i = 3; i < args.size(); i += 2) {
        if (args[i] == "--via") {
            via = parse_positive<uint16_t>(args[i + 1]);
        } else if (args[i] == "--pid") {
            pid = parse_positive<int>(args[i + 1]);
        } else {
            throw usage;
        }
    }
    limit_whole_run();
    return run_client(Target(args[1], parse_positive<uint16_t>(args[2]), via), pid);
}

}  // namespace

int main(int argc, char** argv) {
    raise_descriptor_limit();
    try {
        return dispatch({argv + 1, argv + argc});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relayload: %s\n", e.what());
        return 2;
    }
}
