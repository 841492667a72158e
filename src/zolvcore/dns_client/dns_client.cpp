/*
 * Looks up TXT records with c-ares, in a blocking loop that lookup_txt runs on the blocking pool,
 * first with the system's servers and, after any failure, with the fallback ones. Each of these
 * two tries makes a fresh resolver per transport and hands it to query_txt, which drives it
 * through advance until there is an answer or the deadline has passed. The message of a successful
 * reply is then parsed into records. Resolvers and the library's lists are held by smart pointers
 * that release them with the library's own functions.
 */
#include "zolvcore/dns_client/dns_client.hpp"

#include <arpa/nameser.h>
#include <poll.h>

#include <ares.h>

#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "build_settings.hpp"

namespace zolvcore::dns_client {
namespace {

constexpr logging::Target log{"zolvcore::dns_client::dns_client"};

// Covers the UDP and the TCP attempt of one configuration together, so a lookup that needs both
// configurations can take about 6 s.
constexpr Duration lookup_limit = 3s;

using Records = std::vector<std::string>;
using Resolver = std::unique_ptr<ares_channeldata, decltype(&ares_destroy)>;
template <class T>
using AresData = std::unique_ptr<T, decltype(&ares_free_data)>;

/// Makes a resolver with the given ARES_FLAG bits.
using Configuration = Result<Resolver> (*)(int flags);

Failure fail_ares(int status) {
    return fail(std::string{ares_strerror(status)});
}

Result<Resolver> make_resolver(ares_options options, int option_mask) {
    ares_channel channel = nullptr;
    if (const int status = ares_init_options(&channel, &options, option_mask)) return fail_ares(status);
    return Resolver{channel, ares_destroy};
}

// Narrows the resolver to its IPv4 servers, in their configured order, and fails when there are
// none. The nodes are copied, because their next pointers lead through the library's own list,
// which may hold IPv6 servers too.
Result<> keep_ipv4_servers(ares_channel resolver) {
    ares_addr_port_node* first = nullptr;
    if (const int status = ares_get_servers_ports(resolver, &first)) return fail_ares(status);
    const AresData<ares_addr_port_node> all{first, ares_free_data};

    std::vector<ares_addr_port_node> kept;
    for (const auto* server = first; server; server = server->next) {
        if (server->family == AF_INET) kept.push_back(*server);
    }
    if (kept.empty()) return fail("no IPv4 name server is configured");
    // Linked only after the last push_back, since a growing vector moves its nodes. Of two kept
    // servers, the first points to the second and the second to null.
    for (auto& server : kept) server.next = &server == &kept.back() ? nullptr : &server + 1;
    if (const int status = ares_set_servers_ports(resolver, kept.data())) return fail_ares(status);
    return ok;
}

Result<Resolver> system_configuration(int flags) {
    auto resolver = make_resolver({.flags = flags | ARES_FLAG_EDNS}, ARES_OPT_FLAGS);
    if (!resolver) return resolver;
    if (const auto kept = keep_ipv4_servers(resolver->get()); !kept) return fail(kept.error());
    return resolver;
}

Result<Resolver> default_configuration(int flags) {
    // Short enough that a silent server leaves time for the next.
    const ares_options options{.flags = flags | ARES_FLAG_EDNS, .timeout = 1000, .tries = 2};
    // The library reads just the option fields that the mask names; ARES_OPT_TIMEOUTMS also makes
    // the 1000 count as milliseconds.
    auto resolver = make_resolver(options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (!resolver) return resolver;
    const std::string servers{build_settings::fallback_resolvers};
    if (const int status = ares_set_servers_ports_csv(resolver->get(), servers.c_str())) return fail_ares(status);
    return resolver;
}

/// Waits a moment for the resolver's sockets, and lets it do what has become due.
void advance(ares_channel resolver) {
    constexpr int tick_ms = 50;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    // The low 16 bits mark the sockets to read and the high 16 those to write, so 0x10001 asks for
    // both on sockets[0].
    const auto wanted = static_cast<unsigned>(ares_getsock(resolver, sockets, ARES_GETSOCK_MAXNUM));

    std::vector<pollfd> polled;
    for (unsigned i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        const bool read = wanted >> i & 1U;
        const bool write = wanted >> (i + ARES_GETSOCK_MAXNUM) & 1U;
        const auto events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
        if (events != 0) polled.push_back({sockets[i], events, 0});
    }
    ::poll(polled.data(), polled.size(), tick_ms);

    for (const pollfd& socket : polled) {
        // Errors and hang-ups count as readable, so that the library meets them when it reads. For
        // a socket without events both arguments are ARES_SOCKET_BAD, and the call still handles
        // queries that have timed out.
        ares_process_fd(resolver, socket.revents & ~POLLOUT ? socket.fd : ARES_SOCKET_BAD,
                        socket.revents & POLLOUT ? socket.fd : ARES_SOCKET_BAD);
    }
}

struct Answer {
    std::optional<int> status;  ///< Set when the query has ended.
    Bytes message;
};

// Takes over the resolver and returns with the status set, either by the callback during the loop
// or by ares_cancel, which ends a pending query through the same callback. The deadline is checked
// between waits of up to 50 ms, so it can be overrun by about that much.
Answer query_txt(Resolver resolver, const std::string& name, Instant deadline) {
    // The message belongs to the library and lasts only as long as the callback, hence the copy.
    // The lambda captures nothing, as the library takes a plain function pointer, and gets the
    // answer through its first argument.
    const auto store = [](void* target, int status, int, unsigned char* message, int size) {
        *static_cast<Answer*>(target) = {status, Bytes(message, message + size)};
    };
    Answer answer;
    ares_query(resolver.get(), name.c_str(), ns_c_in, ns_t_txt, store, &answer);
    while (!answer.status && Clock::now() < deadline) advance(resolver.get());
    // An unfinished query still points at `answer`.
    ares_cancel(resolver.get());
    // The query is cancelled only for running out of time, so the caller is told of a timeout.
    if (answer.status == ARES_ECANCELLED) answer.status = ARES_ETIMEOUT;
    return answer;
}

Result<Records> parse_txt_records(const Bytes& message) {
    ares_txt_ext* first = nullptr;
    const int status = ares_parse_txt_reply_ext(message.data(), static_cast<int>(message.size()), &first);
    if (status != ARES_SUCCESS) return fail_ares(status);
    const AresData<ares_txt_ext> all{first, ares_free_data};

    Records records;
    for (const auto* string = first; string; string = string->next) {
        // A record can consist of several strings, and record_start is set on its first. The
        // strings ab (start), cd, ef (start) give the two records abcd and ef.
        if (string->record_start || records.empty()) records.emplace_back();
        records.back() += to_utf8_lossy(text_of({string->txt, string->length}));
    }
    return records;
}

/// Over UDP, and once more over TCP unless a server has said that there is nothing. Blocks.
Result<Records> lookup_txt_with_timeout(Configuration configuration, Duration limit, const std::string& name) {
    // Shared by both attempts: if UDP fails after 1 s of 3, TCP has 2 s left, and if UDP uses up
    // the time, TCP is not tried.
    const Instant deadline = Clock::now() + limit;
    int status = ARES_SUCCESS;
    for (const int flags : {0, ARES_FLAG_USEVC}) {
        auto resolver = configuration(flags);
        if (!resolver) return fail(resolver.error());
        const Answer answer = query_txt(std::move(*resolver), name, deadline);
        status = *answer.status;
        if (status == ARES_SUCCESS) return parse_txt_records(answer.message);
        if (status == ARES_ENOTFOUND || status == ARES_ENODATA || Clock::now() >= deadline) break;
    }
    return fail_ares(status);
}

Result<Records> lookup_with_system_configuration(const std::string& name) {
    // Without the file, the library would quietly ask 127.0.0.1.
    if (const auto readable = read_file("/etc/resolv.conf"); !readable) return fail(readable.error());
    log.info("Resolving TXT DNS of {} with system DNS configuration...", name);
    return lookup_txt_with_timeout(system_configuration, lookup_limit, name);
}

}  // namespace

Task<Result<Records>> lookup_txt(std::string name) {
    // The lambda may refer to name, because the coroutine owns its copy and stays suspended until
    // the lookup has returned.
    auto records = co_await blocking([&] { return lookup_with_system_configuration(name); });
    if (records) co_return records;

    log.info("Fallback to default DNS resolution config as the previous one has failed. {}", records.error());
    log.info("Resolving TXT DNS of {} with default DNS configuration...", name);
    co_return co_await blocking([&] { return lookup_txt_with_timeout(default_configuration, lookup_limit, name); });
}

}  // namespace zolvcore::dns_client
