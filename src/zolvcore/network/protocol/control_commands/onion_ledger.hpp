// What a daemon holds, or may hold, of one service tenant's onion services, kept from the agent's requests and the
// daemon's answers, refusals included.
//
// Per tenant the ledger holds:
// - its ADD_ONION requests, numbered from 1 in queue order, and what became of those not yet settled: pending, made
//   (with the service as the daemon made it) or refused;
// - each address that the daemon may still hold for it: the request that last made it (or is to make it again with
//   its key), the service as the daemon last made it, the moment its DEL_ONION was last queued, and whether the daemon
//   refused that deletion or answered it.
//
// Addresses are forgotten only once their deletion has been answered, the oldest first: never one that the daemon may
// still hold. A removed tenant's ledger goes once it holds nothing.
//
// Every ADD_ONION carries its key, so the address that it makes is known before it is written.
//
// It is called by the tenant's onion machine (onion_machine.hpp), and by the code that queues a DEL_ONION, so:
// - queuing ADD_ONION: `next_request()`, then `withdraw_request()` if it could not be queued after all, and
//   `note_remade(address, request)` with the address that its key makes, new or deleted before;
// - queuing DEL_ONION: `holds(address)` first (nothing is sent for an address deleted already), then `note_deleted`;
// - ADD_ONION answered with the service that its key makes: `note_made`, whose verdict says whether that service is
//   now the tenant's; once the tenant has taken it in, `superseded_by` names what to delete and `settle()` closes the
//   requests. An answer that names another address proves nothing: it is taken as one lost (below);
// - ADD_ONION refused, or dropped unsent: `note_refused`, which may hand back what the tenant keeps instead: an
//   earlier answer that now decides, or the service that the request was to move, as the daemon served it (made
//   again with `note_restoring` if it was deleted for the move);
// - ADD_ONION written on a connection that ended before its answer: `note_perhaps_made`. Refused as a collision
//   when it is written again, it is the daemon that made it the first time: `note_refused`, then `note_kept` and a
//   deletion, and the request is made once more. Refused otherwise, or left unanswered, its address stays held, as
//   perhaps made, until a deletion of it is answered;
// - ADD_ONION that could not be queued after all: `note_not_made_at` for the address that its key makes;
// - DEL_ONION answered, if `is_latest_deletion` with the `deletion_mark()` of its queuing: 250, `note_gone`; 552 (no
//   such service), `note_absent`; refused otherwise: `note_kept`, and the address is among `refused_deletions()` until
//   a later deletion of it succeeds. `wait_to_retry` and `end_retry_wait` pace the deletions asked for again. A daemon
//   may carry out a command that came just before its connection closed, after it has answered the next connection's:
//   a 552 for an address that such a write may still make (one left by an earlier run, `note_left_over`, or perhaps
//   made by this run) is believed only once the deletion has been asked for again after the first pause.
//
// Plain data with no lock of its own and no I/O: the machine that holds it says who may call it, and when.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zolvcore/prelude.hpp"

namespace zolvcore::network::protocol::control_commands {

/// An onion service as the daemon made it: the address and key, and where it forwards.
struct MadeService {
    std::string address;  ///< With ".onion".
    std::string key;      ///< Without "ED25519-V3:".
    std::uint16_t front_port = 0;
    std::string ip;
    std::uint16_t port = 0;

    bool operator==(const MadeService&) const = default;
};

/// What the tenant keeps when the daemon refuses one of its requests.
struct Fallback {
    /// The request whose answer it counts as.
    std::uint64_t request = 0;
    MadeService service;
    /// The daemon has it no more: it is to be made again so, with its key.
    bool to_make_again = false;
};

/// What an answer that made a service means for the tenant.
enum class Verdict : std::uint8_t {
    /// Every request queued after it was refused: its service is the tenant's.
    decides,
    /// A later request is still to be answered: the daemon keeps the service until that one is, and then deletes it,
    /// or takes it for the tenant if the later ones are all refused.
    waits,
    /// A later request has decided the tenant's service already: this one is to be deleted.
    outdated,
};

class OnionLedger {
public:
    /// The number of the ADD_ONION that is queued next.
    std::uint64_t next_request();
    /// For the latest request, which could not be queued after all.
    void withdraw_request();
    /// The request is to make the address with its key: a new one, or one deleted before.
    void note_remade(const std::string& address, std::uint64_t request);
    /// The request could not be queued: the address that its key makes was not made by it, unless something else made
    /// it.
    void note_not_made_at(const std::string& address, std::uint64_t request);
    /// The request is to make the address again as the daemon served it, after the daemon refused to move it.
    void note_restoring(const std::string& address, std::uint64_t request);
    /// Its DEL_ONION has been queued.
    void note_deleted(const std::string& address);
    /// What tells a DEL_ONION queued now from one queued after a later request: the requests queued so far.
    std::uint64_t deletion_mark() const { return requests_; }
    /// Whether the answer to a DEL_ONION queued at `mark` tells what became of the address: not once a later request
    /// has asked to make it again and a later DEL_ONION to delete it again, whose answer tells.
    bool is_latest_deletion(const std::string& address, std::uint64_t mark) const;

    Verdict note_made(std::uint64_t request, MadeService service);
    /// The daemon refused the request, or it was dropped unsent: what it was to make again stays deleted, and a new
    /// address is forgotten; but what a write on a lost connection may have made stays held. What decides
    /// in its place, if anything: an earlier answer that waited for it and that the daemon still holds; else, for the
    /// latest request, one that was to move the service that decided last, that service as the daemon served it
    /// before, unless the request was itself such a restoration or a withdrawal has come since.
    std::optional<Fallback> note_refused(std::uint64_t request);
    /// The daemon has deleted the address, or never had it.
    void note_gone(const std::string& address);
    /// The daemon refused to delete the address for another reason than that it has no such service: it still has it.
    void note_kept(const std::string& address);
    /// An earlier run may have left the address in the daemon: it is deleted as one whose deletion was refused, and the
    /// ADD_ONION that made it may still be carried out after a first answer that the daemon has no such service.
    void note_left_over(const std::string& address);
    /// The daemon answered that it has no such service (552): the address is gone, unless a write whose answer was
    /// never seen may still make it. It is then held, and false is returned, until the first pause from the first such
    /// answer is over (`wait_to_retry`, `end_retry_wait`): the deletion asked for again after it tells.
    bool note_absent(const std::string& address);

    /// For a refused deletion that no pause is awaiting yet: how many times in a row the daemon has refused it, and the
    /// pause is taken to be awaited from now on. Nothing otherwise.
    std::optional<unsigned> wait_to_retry(const std::string& address);
    /// The pause is over: whether the deletion is still to be asked for again.
    bool end_retry_wait(const std::string& address);

    /// The tenant has been removed: the book lets its ledger go once it holds nothing.
    void note_removed() { removed_ = true; }
    /// Removed, with no request unanswered and every address that it knows of deleted.
    bool is_spent() const;

    /// The tenant has taken in the service of a deciding answer: every request so far is settled.
    void settle();

    /// False once a DEL_ONION of the address was queued after the request that last made it. An address that this run
    /// has not seen, such as one that an earlier run published, is taken to be held.
    bool holds(const std::string& address) const;
    /// What the daemon still holds besides the tenant's service at `address`: answers that waited, services whose
    /// deletion it refused, and those that a lost answer may have made.
    std::vector<std::string> superseded_by(const std::string& address) const;
    /// Every address that the daemon may hold: made or perhaps made, and no deletion of it answered since.
    std::vector<std::string> may_hold() const;
    /// Held services whose deletion the daemon refused, to be deleted again.
    std::vector<std::string> refused_deletions() const;
    /// The request was written on a connection that ended before its answer: the daemon may have carried it out.
    void note_perhaps_made(std::uint64_t request);
    bool is_perhaps_made(std::uint64_t request) const { return perhaps_made_.contains(request); }
    /// The address that the request is to make again with its key, if any.
    std::optional<std::string> remade_by(std::uint64_t request) const;
    /// The address that the daemon last made with the key, if any.
    std::optional<std::string> made_with(const std::string& key) const;
    /// The service as the daemon last made it at the address, if it made one there.
    std::optional<MadeService> served_at(const std::string& address) const;
    /// The daemon has answered the address's last deletion 250 or 552, and nothing has been asked to make it since.
    bool is_gone(const std::string& address) const;

private:
    struct Request {
        enum class State : std::uint8_t { pending, made, refused } state = State::pending;
        MadeService service;  ///< Once made.
    };
    struct Address {
        std::uint64_t made = 0;
        std::optional<MadeService> served;     ///< As the daemon made it last.
        std::uint64_t restoring = 0;           ///< The request that makes it again where it was served.
        std::optional<std::uint64_t> deleted;  ///< The requests queued before its DEL_ONION.
        unsigned refusals = 0;                 ///< Of its deletion, in a row.
        /// The request that last made it was refused or left unanswered after a write whose answer was lost.
        bool perhaps = false;
        /// That write, or an earlier run's, may still be carried out: a 552 is not yet believed.
        bool late = false;
        /// A 552 has come for it since, and the pause after it is not over.
        bool absent = false;
        bool retry_waiting = false;
        bool gone = false;
    };

    bool held(const Address& address) const;
    /// Known only as the address of a request that made nothing.
    static bool is_unmade(const Address& address);
    /// Its deletion answered, and nothing asked to make it since.
    bool is_settled(const Address& address) const;
    bool later_all_refused(std::uint64_t request) const;
    Address& entry(const std::string& address);
    void forget_oldest();

    std::uint64_t requests_ = 0;
    std::uint64_t settled_ = 0;  ///< Requests up to this one are decided.
    std::map<std::uint64_t, Request> open_;
    std::set<std::uint64_t> perhaps_made_;  ///< Among the open requests.
    std::map<std::string, Address> addresses_;
    std::string decided_;  ///< The address of the service that decided last.
    bool removed_ = false;
};

}  // namespace zolvcore::network::protocol::control_commands
