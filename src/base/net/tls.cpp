/*
 * Sets up TLS clients and servers from certificates and keys, and wraps a byte stream in an
 * encrypted one. A `TlsClient` or `TlsServer` keeps one configured context, from which
 * `new_client` or `new_server` makes an `SSL` for each connection. `establish` joins that to the
 * stream beneath and hands the result out only after the handshake. There, and in reads and
 * writes, OpenSSL is called through `attempt`, whose verdict tells whether to fetch records, flush
 * them or stop.
 */
#include "base/net/tls.hpp"

#include <algorithm>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/net/address.hpp"
#include "base/openssl.hpp"
#include "base/text.hpp"

namespace base {
namespace {

using BioPtr = OpenSslPtr<BIO, BIO_free>;
using CertificatePtr = OpenSslPtr<X509, X509_free>;
using ContextPtr = std::shared_ptr<SSL_CTX>;
using SslPtr = OpenSslPtr<SSL, SSL_free>;

/// Room for several records each way, so that a busy stream needs few system calls.
constexpr std::size_t wire_buffer_size = std::size_t{64} << 10;
/// What always fits the wire buffer once it has become records.
constexpr std::size_t largest_write = wire_buffer_size * 3 / 4;

/// OpenSSL works on two memory buffers; this class carries their bytes to and from the stream beneath.
///
/// A read never writes, which is what makes it safe to cancel and to run beside a write. The little that OpenSSL
/// answers of its own accord leaves with the next write.
class TlsStream final : public Stream {
public:
    TlsStream(StreamPtr inner, SslPtr ssl, BioPtr wire)
        : inner_(std::move(inner)), ssl_(std::move(ssl)), wire_(std::move(wire)) {}

    // Repeats the handshake call until it is done, sending whatever each step produced before
    // judging the step, since the peer may be waiting for just those records.
    Task<Result<>> handshake() {
        while (true) {
            const auto step = attempt([&] { return SSL_do_handshake(ssl_.get()); });
            // Also after a failure: the alert tells the peer why.
            const auto sent = co_await send_records();
            if (!step) co_return fail(step.error());
            // `sent` is the right answer to both cases: the failure to send, or ok.
            if (!sent || *step == Step::done) co_return sent;
            // The send has just emptied the buffer, so OpenSSL can go on at once; waiting for the
            // peer here could stall both sides.
            if (*step == Step::needs_room) continue;

            // A close-notify amid the handshake is treated like an end of the stream beneath.
            const auto more = *step == Step::ended ? false : co_await receive_records();
            if (!more) co_return fail(more.error());
            if (!*more) co_return fail("tls handshake eof");
        }
    }

    // Asks OpenSSL first, as earlier records may still hold data, and fetches more only when it
    // wants input. A close-notify gives a count of 0, the proper end; a stream that ends without
    // one is a failure, so that a cut-off message is not taken for a whole one.
    Task<Result<std::size_t>> read_some(ByteSpan buffer) override {
        while (true) {
            std::size_t count = 0;
            const auto step = attempt([&] { return SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &count); });
            if (!step) co_return fail(step.error());
            if (*step == Step::done || *step == Step::ended) co_return count;
            if (*step == Step::needs_room) co_return fail("the TLS peer asks for answers that it does not read");

            const auto more = co_await receive_records();
            if (!more) co_return fail(more.error());
            if (!*more) co_return fail("peer closed connection without sending TLS close_notify");
        }
    }

    // Encrypts and sends in pieces of at most 48 KiB: 100,000 bytes go as 49,152, 49,152 and
    // 1,696.
    Task<Result<>> write_all(ByteView bytes) override {
        while (!bytes.empty()) {
            const std::size_t size = std::min(bytes.size(), largest_write);
            std::size_t count = 0;
            const auto step = attempt([&] { return SSL_write_ex(ssl_.get(), bytes.data(), size, &count); });
            if (!step) co_return fail(step.error());
            // A write does not read from the peer, so it cannot fetch the input that OpenSSL asks
            // for, and ends as a broken pipe.
            if (*step == Step::needs_input || *step == Step::ended) co_return fail_errno(EPIPE);
            if (const auto sent = co_await send_records(); !sent) co_return sent;
            // After `needs_room`, `bytes` stays as it is: OpenSSL demands that a write be repeated
            // with the same data and size.
            if (*step == Step::done) bytes = bytes.subspan(count);
        }
        co_return ok;
    }

    // The close-notify must leave before the stream beneath is shut down, or it could no longer be
    // sent. A 0 from `SSL_shutdown` is no failure: the notify is queued, and the peer's has not
    // come yet.
    Task<Result<>> shutdown_write() override {
        // A second call would wait for the peer's close-notify, and throw away the data before it.
        if ((SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) == 0 && SSL_shutdown(ssl_.get()) < 0) {
            co_return fail_openssl();
        }
        if (const auto sent = co_await send_records(); !sent) co_return sent;
        co_return co_await inner_->shutdown_write();
    }

    void abandon() override { inner_->abandon(); }

    // Adds the records that still lie in the wire buffer, so the sum counts encrypted bytes, not
    // those given to `write_all`.
    Result<std::size_t> unsent() const override {
        const auto beneath = inner_->unsent();
        if (!beneath) return beneath;
        return *beneath + BIO_ctrl_pending(wire_.get());
    }

    /// In the records' bytes, which grow as the peer takes what was written.
    std::optional<std::uint64_t> delivered() const override { return inner_->delivered(); }

    Task<> departure() const override { return inner_->departure(); }

private:
    // `needs_input` asks for `receive_records` and `needs_room` for `send_records` before the same
    // call is repeated; `ended` means the peer's close-notify.
    enum class Step { done, needs_input, needs_room, ended };

    /// One call of OpenSSL with its verdict, which must be fetched on the same thread.
    Result<Step> attempt(std::invocable auto call) {
        // `SSL_get_error` also looks at the thread's error queue, where an entry left by another
        // call would make a mere want of input look like a failure.
        ERR_clear_error();
        switch (SSL_get_error(ssl_.get(), call())) {
            case SSL_ERROR_NONE: return Step::done;
            case SSL_ERROR_WANT_READ: return Step::needs_input;
            case SSL_ERROR_WANT_WRITE: return Step::needs_room;
            case SSL_ERROR_ZERO_RETURN: return Step::ended;
            default: break;
        }
        const Failure failure = fail_openssl();
        // The queue says only that verification failed; this verdict adds why, such as an expired
        // certificate.
        const long verdict = SSL_get_verify_result(ssl_.get());
        if (verdict == X509_V_OK) return failure;
        return fail("{}: {}", failure.error(), X509_verify_cert_error_string(verdict));
    }

    /// False at the end of the stream beneath.
    Task<Result<bool>> receive_records() {
        // `BIO_nwrite0` only shows the free room, and `BIO_nwrite` below claims what was filled. A
        // read cancelled in between thus leaves the buffer as it was.
        char* room = nullptr;
        const int size = BIO_nwrite0(wire_.get(), &room);
        if (size <= 0) co_return fail_openssl();
        const auto count = co_await inner_->read_some({reinterpret_cast<std::uint8_t*>(room), std::size_t(size)});
        if (!count) co_return fail(count.error());
        BIO_nwrite(wire_.get(), &room, static_cast<int>(*count));
        co_return *count > 0;
    }

    Task<Result<>> send_records() {
        // The buffer is a ring and `BIO_nread0` shows one contiguous piece, so records that wrap
        // around its end take a second turn.
        while (BIO_ctrl_pending(wire_.get()) > 0) {
            char* records = nullptr;
            const int size = BIO_nread0(wire_.get(), &records);
            const auto sent = co_await inner_->write_all(bytes_of({records, std::size_t(size)}));
            if (!sent) co_return sent;
            // Released only after the write, since `records` points into the buffer itself. Just
            // `size` bytes go, as a read running beside this may have added more.
            BIO_nread(wire_.get(), &records, size);
        }
        co_return ok;
    }

    StreamPtr inner_;
    SslPtr ssl_;
    // This stream's end of the pair; the other end belongs to `ssl_`, which frees it.
    BioPtr wire_;
};

// Takes the `SSL` as a result, so that a failure to make one comes out of the task like any other.
Task<Result<StreamPtr>> establish(StreamPtr inner, Result<SslPtr> ssl) {
    if (!ssl) co_return fail(ssl.error());
    BIO* near = nullptr;
    BIO* wire = nullptr;
    if (BIO_new_bio_pair(&near, wire_buffer_size, &wire, wire_buffer_size) != 1) co_return fail_openssl();
    // Given the same end for reading and writing, the `SSL` takes over a single reference, so
    // `near` must not be freed here.
    SSL_set_bio(ssl->get(), near, near);

    auto stream = std::make_unique<TlsStream>(std::move(inner), std::move(*ssl), BioPtr{wire});
    if (const auto done = co_await stream->handshake(); !done) co_return fail(done.error());
    co_return std::move(stream);
}

Result<ContextPtr> new_context(const SSL_METHOD* method) {
    ContextPtr context{SSL_CTX_new(method), &SSL_CTX_free};
    if (!context) return fail_openssl();
    // Renegotiation could make a write wait for the peer's input, which `write_all` treats as a
    // failure.
    SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);

    // The cipher list governs TLS 1.2, the ciphersuites TLS 1.3; each needs its own call.
    const bool configured =
        SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) == 1 &&
        SSL_CTX_set_cipher_list(context.get(), "ECDHE+AESGCM:ECDHE+CHACHA20") == 1 &&
        SSL_CTX_set_ciphersuites(context.get(),
                                 "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") == 1 &&
        // OpenSSL knows the hybrid group from 3.5 on.
        (SSL_CTX_set1_groups_list(context.get(), "X25519MLKEM768:X25519:P-256:P-384") == 1 ||
         SSL_CTX_set1_groups_list(context.get(), "X25519:P-256:P-384") == 1);
    if (!configured) return fail_openssl();
    // A refused first list of groups leaves an error in the queue even when the second is
    // accepted.
    ERR_clear_error();
    return context;
}

CertificatePtr parse_certificate(ByteView der) {
    // `d2i_X509` moves the pointer it is given, hence a copy. Malformed input gives null, not a
    // failure.
    const std::uint8_t* start = der.data();
    return CertificatePtr{d2i_X509(nullptr, &start, static_cast<long>(der.size()))};
}

BioPtr reader_of(std::string_view text) {
    // The reader does not copy the text, which must outlive it. An empty view may have a null
    // pointer, which OpenSSL refuses.
    return BioPtr{BIO_new_mem_buf(text.empty() ? "" : text.data(), static_cast<int>(text.size()))};
}

/// To OpenSSL an empty name means no check at all, and one with a leading dot any host beneath it.
bool is_verifiable_name(std::string_view name) {
    // The limits are those of DNS: 63 characters to a label and 253 to a name, counted after
    // `new_client` has taken off a final dot.
    const auto is_label = [](std::string_view label) {
        return !label.empty() && label.size() <= 63 && is_alphanumeric_or(label, "-_");
    };
    return name.size() <= 253 && std::ranges::all_of(split(name, "."), is_label);
}

Result<SslPtr> new_client(SSL_CTX* context, std::string name) {
    SslPtr ssl{SSL_new(context)};
    if (!ssl) return fail_openssl();
    SSL_set_connect_state(ssl.get());

    if (is_ip_address(name)) {
        // Checks the certificate's IP addresses instead of its host names. No server name is sent,
        // as that extension carries host names only.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) != 1) return fail_openssl();
        return ssl;
    }
    // A final dot only marks a name as absolute, and certificates carry names without it.
    if (name.ends_with('.')) name.pop_back();
    if (!is_verifiable_name(name)) return fail("invalid dns name");
    // Only the alternative names count, not the subject's common name; `*.example.com` may match,
    // `w*.example.com` may not.
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The first call sets the name to verify, the second sends it to the server, which may choose
    // its certificate by it.
    if (SSL_set1_host(ssl.get(), name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
        return fail_openssl();
    }
    return ssl;
}

Result<SslPtr> new_server(SSL_CTX* context) {
    SslPtr ssl{SSL_new(context)};
    if (!ssl) return fail_openssl();
    SSL_set_accept_state(ssl.get());
    return ssl;
}

// The first certificate must be the server's own; the rest are sent after it in the order given.
// The context takes references of its own, so the parsed ones may go at once.
Result<> use_chain(SSL_CTX* context, std::string_view pem) {
    const auto chain = certificates_in_pem(pem);
    if (!chain) return fail(chain.error());
    if (chain->empty()) return fail("No certificate found");
    if (SSL_CTX_use_certificate(context, parse_certificate(chain->front()).get()) != 1) return fail_openssl();
    for (const Bytes& der : std::span{*chain}.subspan(1)) {
        const auto issuer = parse_certificate(der);
        if (!issuer || SSL_CTX_add1_chain_cert(context, issuer.get()) != 1) return fail_openssl();
    }
    return ok;
}

Result<> use_key(SSL_CTX* context, std::string_view pem) {
    // Without this, OpenSSL would ask the terminal about an encrypted key.
    const auto no_password = [](char*, int, int, void*) { return -1; };
    const OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key{
        PEM_read_bio_PrivateKey(reader_of(pem).get(), nullptr, no_password, nullptr)};
    // An encrypted key ends here too, since the callback refuses to give a password.
    if (!key) {
        ERR_clear_error();
        return fail("No private key found");
    }
    // The check compares the key with the certificate already in the context, so `use_chain` must
    // come first.
    if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
        return fail_openssl();
    }
    return ok;
}

}  // namespace

Result<TlsClient> TlsClient::trusting(const std::vector<Bytes>& roots) {
    const auto context = new_context(TLS_client_method());
    if (!context) return fail(context.error());
    // Without this, a client would finish the handshake even when the server's certificate fails
    // verification.
    SSL_CTX_set_verify(context->get(), SSL_VERIFY_PEER, nullptr);

    X509_STORE* store = SSL_CTX_get_cert_store(context->get());
    // Whatever is trusted ends a chain, whether or not it signed itself.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    // One unusable root does not spoil the others: with 1 bad of 3 the client is made. It fails
    // when all are bad, and for an empty list, where 0 equals 0.
    std::size_t ignored = 0;
    for (const Bytes& der : roots) {
        const auto root = parse_certificate(der);
        if (!root || X509_STORE_add_cert(store, root.get()) != 1) ++ignored;
    }
    ERR_clear_error();
    if (ignored == roots.size()) {
        return fail("No usable root CA certificates found for TLS client; ignored {} certificates", ignored);
    }
    return TlsClient{*context};
}

Task<Result<StreamPtr>> TlsClient::connect(StreamPtr stream, std::string server_name) const {
    // The `SSL` is made during this call, not later in the task, and holds its own reference to
    // the context, so the stream may outlive the client.
    return establish(std::move(stream), new_client(context_.get(), std::move(server_name)));
}

Result<TlsServer> TlsServer::from_pem(std::string_view certificate_chain, std::string_view private_key) {
    const auto context = new_context(TLS_server_method());
    if (!context) return fail(context.error());
    if (const auto used = use_chain(context->get(), certificate_chain); !used) return fail(used.error());
    if (const auto used = use_key(context->get(), private_key); !used) return fail(used.error());
    return TlsServer{*context};
}

Task<Result<StreamPtr>> TlsServer::accept(StreamPtr stream) const {
    return establish(std::move(stream), new_server(context_.get()));
}

// Returns the raw contents of the certificate blocks in the order of the text and skips blocks of
// other kinds, such as a key. Text without blocks gives an empty list, but a damaged block fails
// the whole.
Result<std::vector<Bytes>> certificates_in_pem(std::string_view text) {
    const BioPtr reader = reader_of(text);
    if (!reader) return fail_openssl();
    ERR_clear_error();

    std::vector<Bytes> certificates;
    char* label = nullptr;
    char* headers = nullptr;
    std::uint8_t* content = nullptr;
    long size = 0;
    while (PEM_read_bio(reader.get(), &label, &headers, &content, &size) == 1) {
        if (std::string_view{label} == PEM_STRING_X509) certificates.emplace_back(content, content + size);
        // OpenSSL allocates all three anew for each block, also for those that are skipped.
        OPENSSL_free(label);
        OPENSSL_free(headers);
        OPENSSL_free(content);
    }
    // The only way in which OpenSSL tells that the text is at its end.
    if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) return fail_openssl();
    ERR_clear_error();
    return certificates;
}

}  // namespace base
