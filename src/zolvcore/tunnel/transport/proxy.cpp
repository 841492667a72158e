#include "zolvcore/tunnel/transport/proxy.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace zolvcore::tunnel {
namespace {

namespace socks {
constexpr std::uint8_t version = 5;
constexpr std::uint8_t login_version = 1;
constexpr std::uint8_t no_login = 0;
constexpr std::uint8_t password_login = 2;
constexpr std::uint8_t connect = 1;
constexpr std::uint8_t ipv4 = 1;
constexpr std::uint8_t domain_name = 3;
constexpr std::uint8_t ipv6 = 4;
constexpr std::uint8_t succeeded = 0;
}  // namespace socks

constexpr std::string_view end_of_head = "\r\n\r\n";
constexpr std::size_t longest_head = 4096;
constexpr std::size_t most_header_lines = 16;

Task<Result<Bytes>> ask(Stream& proxy, Bytes request, std::size_t answer_size) {
    if (const auto written = co_await proxy.write_all(request); !written) co_return fail(written.error());
    co_return co_await read_bytes(proxy, answer_size);
}

/// The text behind its length in one byte.
Result<Bytes> counted(std::string_view text) {
    const auto length = narrow<std::uint8_t>(text.size());
    if (!length) return fail("a name or a password is too long for SOCKS5");
    return ByteWriter{}.u8(*length).text(text).take();
}

Task<Result<>> socks5_log_in(Stream& proxy, const ProxyCredentials& credentials) {
    const auto user = counted(credentials.user);
    const auto password = counted(credentials.password);
    if (!user || !password) co_return fail(user ? password.error() : user.error());

    const auto answer =
        co_await ask(proxy, ByteWriter{}.u8(socks::login_version).bytes(*user).bytes(*password).take(), 2);
    if (!answer) co_return fail(answer.error());
    if (answer->back() != socks::succeeded) co_return fail("the SOCKS5 proxy refused the credentials");
    co_return ok;
}

Task<Result<>> socks5_greet(Stream& proxy, const std::optional<ProxyCredentials>& credentials) {
    const Bytes greeting = credentials ? Bytes{socks::version, 2, socks::no_login, socks::password_login}
                                       : Bytes{socks::version, 1, socks::no_login};
    const auto choice = co_await ask(proxy, greeting, 2);
    if (!choice) co_return fail(choice.error());
    if (*choice == Bytes{socks::version, socks::no_login}) co_return ok;
    if (*choice == Bytes{socks::version, socks::password_login} && credentials) {
        co_return co_await socks5_log_in(proxy, *credentials);
    }
    co_return fail("the SOCKS5 proxy accepts none of the offered methods");
}

/// How much of a SOCKS5 reply follows its address type and the byte after that.
Result<std::size_t> rest_of_socks5_reply(std::uint8_t address_type, std::uint8_t first_byte) {
    constexpr std::size_t port_size = 2;
    switch (address_type) {
        case socks::ipv4: return 3 + port_size;
        case socks::ipv6: return 15 + port_size;
        case socks::domain_name: return first_byte + port_size;
        default: return fail("the SOCKS5 proxy answered with address type {}", address_type);
    }
}

Task<Result<>> socks5_connect(Stream& proxy, const HostPort& target,
                              const std::optional<ProxyCredentials>& credentials) {
    const auto host = counted(target.host);
    if (!host) co_return fail(host.error());
    if (const auto greeted = co_await socks5_greet(proxy, credentials); !greeted) co_return greeted;

    ByteWriter request;
    request.u8(socks::version).u8(socks::connect).u8(0).u8(socks::domain_name).bytes(*host).u16(target.port);
    const auto answer = co_await ask(proxy, request.take(), 5);
    if (!answer) co_return fail(answer.error());
    const Bytes& reply = *answer;
    if (reply[0] != socks::version) co_return fail("the SOCKS5 proxy answered with version {}", reply[0]);
    if (reply[1] != socks::succeeded) co_return fail("the SOCKS5 proxy answered with error {}", reply[1]);

    const auto rest = rest_of_socks5_reply(reply[3], reply[4]);
    if (!rest) co_return fail(rest.error());
    Bytes bound_address(*rest);
    co_return co_await proxy.read_exact(bound_address);
}

Task<Result<>> http_connect(Stream& proxy, const HostPort& target, const std::optional<ProxyCredentials>& credentials) {
    const auto request = http_connect_request(target, credentials);
    if (!request) co_return fail(request.error());
    if (const auto written = co_await proxy.write_all(bytes_of(*request)); !written) co_return written;

    // Byte by byte, since whatever follows the head is the server's.
    std::string head;
    while (!head.ends_with(end_of_head)) {
        if (head.size() == longest_head) co_return fail("the HTTP proxy's response head is too long");
        const auto byte = co_await read_bytes(proxy, 1);
        if (!byte) co_return fail(byte.error());
        head += text_of(*byte);
    }
    co_return check_http_connect_response(head);
}

bool is_header_line(std::string_view line) {
    const auto field = split_once(line, ":");
    return field && !field->first.empty() && !has_white_space(field->first) && !has_control_character(field->first);
}

}  // namespace

Result<Proxy> parse_proxy_url(std::string_view text) {
    const auto url = boost::urls::parse_uri(text);
    if (!url) return fail("invalid proxy url: {}", url.error().message());

    Proxy proxy{.scheme = to_ascii_lower(url->scheme()), .address = {.host = url->host()}};
    if (proxy.address.host.empty()) return fail("proxy url should have host field");
    const auto port = parse_integer<std::uint16_t>(url->port());
    if (!port || (proxy.scheme == "http" && *port == 80)) return fail("proxy url should have port field");
    proxy.address.port = *port;

    ProxyCredentials credentials{std::string{url->encoded_user()}, std::string{url->encoded_password()}};
    if (!credentials.user.empty() || !credentials.password.empty()) proxy.credentials = std::move(credentials);
    return proxy;
}

Result<std::string> http_connect_request(const HostPort& target, const std::optional<ProxyCredentials>& credentials) {
    if (has_white_space(target.host) || has_control_character(target.host)) {
        return fail("the host holds white space or a control character");
    }
    std::string request = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\nProxy-Connection: Keep-Alive\r\n",
                                      target.host, target.port);
    if (credentials) {
        const std::string login = credentials->user + ":" + credentials->password;
        request += fmt::format("Proxy-Authorization: Basic {}\r\n", to_base64(bytes_of(login)));
    }
    return request + "\r\n";
}

Result<> check_http_connect_response(std::string_view head) {
    const auto head_lines = split(head.substr(0, head.find(end_of_head)), "\r\n");
    const auto status = split(head_lines.front(), " ");
    const auto headers = std::span{head_lines}.subspan(1);

    const bool well_formed = status.size() >= 2 && (status[0] == "HTTP/1.0" || status[0] == "HTTP/1.1") &&
                             headers.size() <= most_header_lines && std::ranges::all_of(headers, is_header_line);
    if (!well_formed) return fail("the HTTP proxy's response is malformed");
    if (status[1] != "200") return fail("the HTTP proxy answered with status {}", status[1]);
    return ok;
}

Task<Result<TcpStreamPtr>> dial_tcp_via_proxy(std::string address, std::string proxy_url) {
    const auto proxy = parse_proxy_url(proxy_url);
    if (!proxy) co_return fail(proxy.error());
    const auto exchange = proxy->scheme == "socks5" ? socks5_connect : proxy->scheme == "http" ? http_connect : nullptr;
    if (!exchange) co_return fail("unknown proxy scheme");
    const auto target = split_host_port(address);
    if (!target) co_return fail(target.error());

    auto stream = co_await TcpStream::connect(proxy->address.host, proxy->address.port);
    if (!stream) co_return stream;
    if (const auto done = co_await exchange(**stream, *target, proxy->credentials); !done) co_return fail(done.error());
    co_return stream;
}

}  // namespace zolvcore::tunnel
