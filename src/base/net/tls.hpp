// TLS 1.2 and 1.3 over any stream. Clients and servers are cheap to copy, never change, and serve many strands at once.
//
// The streams keep every promise of `Stream`. `shutdown_write` sends a close-notify and reading goes on; only the
// peer's close-notify is the end of the stream, so a connection that is cut is a read error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/net/stream.hpp"

struct ssl_ctx_st;

namespace base {

class TlsClient {
public:
    /// Trusts these DER certificates and no others. Those that do not parse are skipped; none left is a failure.
    static Result<TlsClient> trusting(const std::vector<Bytes>& roots);

    /// The server must prove to be `server_name`, a DNS name or an IP address. There is no time limit.
    Task<Result<StreamPtr>> connect(StreamPtr stream, std::string server_name) const;

private:
    explicit TlsClient(std::shared_ptr<ssl_ctx_st> context) : context_(std::move(context)) {}

    std::shared_ptr<ssl_ctx_st> context_;
};

class TlsServer {
public:
    /// The chain starts with the server's own certificate. Clients are not asked for one.
    static Result<TlsServer> from_pem(std::string_view certificate_chain, std::string_view private_key);

    /// There is no time limit.
    Task<Result<StreamPtr>> accept(StreamPtr stream) const;

private:
    explicit TlsServer(std::shared_ptr<ssl_ctx_st> context) : context_(std::move(context)) {}

    std::shared_ptr<ssl_ctx_st> context_;
};

/// The content of each CERTIFICATE block, in order. Other blocks are skipped; a malformed one is a failure.
Result<std::vector<Bytes>> certificates_in_pem(std::string_view text);

}  // namespace base
