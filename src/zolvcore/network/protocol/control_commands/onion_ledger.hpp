// What a daemon holds, or may hold, of one service tenant's onion services, kept from the agent's requests and the
// daemon's answers, refusals included.
//
// Per tenant the ledger holds:
// - its ADD_ONION requests, numbered from 1 in queue order, and what became of those not yet settled: pending, made
//   (with the service as the daemon made it) or refused;
// - each address that the daemon may still hold for it: the request that last made it (or is to make it again with
//   its key), the moment its DEL_ONION was last queued, and whether the daemon refused that deletion.
//
// The publication code calls, under the tenant's `OnionTurn`:
// - queuing ADD_ONION: `next_request()`, then `withdraw_request()` if it could not be queued after all, and
//   `note_remade(address, request)` when it makes a deleted address again with its key;
// - queuing DEL_ONION: `holds(address)` first (nothing is sent for an address deleted already), then `note_deleted`;
// - ADD_ONION answered with a service: `note_made`, whose verdict says whether that service is now the tenant's;
//   once the tenant has taken it in, `superseded_by` names what to delete and `settle()` closes the requests;
// - ADD_ONION refused, or dropped unsent: `note_refused`, which may hand back an earlier answer that now decides;
// - DEL_ONION answered 250, or 552 (no such service): `note_gone`; refused otherwise: `note_kept`, and the address is
//   among `refused_deletions()` until a later deletion of it succeeds.
//
// The turn is never held while the daemon is awaited. For the agent strand only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/lock.hpp"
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
    /// The request is to make the address again, with its key, after its deletion.
    void note_remade(const std::string& address, std::uint64_t request);
    /// Its DEL_ONION has been queued.
    void note_deleted(const std::string& address);

    Verdict note_made(std::uint64_t request, MadeService service);
    /// The daemon refused the request, or it was dropped unsent: what it was to make again stays deleted. The earlier
    /// answer that decides in its place, if the daemon still holds one that waited for it.
    std::optional<std::pair<std::uint64_t, MadeService>> note_refused(std::uint64_t request);
    /// The daemon has deleted the address, or never had it.
    void note_gone(const std::string& address);
    /// The daemon refused to delete the address for another reason than that it has no such service: it still has it.
    void note_kept(const std::string& address);

    /// The tenant has taken in the service of a deciding answer: every request so far is settled.
    void settle();

    /// False once a DEL_ONION of the address was queued after the request that last made it. An address that this run
    /// has not seen, such as one that an earlier run published, is taken to be held.
    bool holds(const std::string& address) const;
    /// What the daemon still holds besides the tenant's service at `address`: answers that waited, and services whose
    /// deletion it refused.
    std::vector<std::string> superseded_by(const std::string& address) const;
    /// Held services whose deletion the daemon refused, to be deleted again.
    std::vector<std::string> refused_deletions() const;

private:
    struct Request {
        enum class State : std::uint8_t { pending, made, refused } state = State::pending;
        MadeService service;  ///< Once made.
    };
    struct Address {
        std::uint64_t made = 0;
        std::optional<std::uint64_t> deleted;  ///< The requests queued before its DEL_ONION.
        bool refused_deletion = false;
    };

    bool held(const Address& address) const;
    bool later_all_refused(std::uint64_t request) const;
    Address& entry(const std::string& address);
    void forget_oldest();

    std::uint64_t requests_ = 0;
    std::uint64_t settled_ = 0;  ///< Requests up to this one are decided.
    std::map<std::uint64_t, Request> open_;
    std::map<std::string, Address> addresses_;
};

/// A service tenant's turn at its onion services.
class OnionTurn {
public:
    OnionTurn(std::string network, std::string name, Guard<OnionLedger> ledger)
        : network_(std::move(network)), name_(std::move(name)), ledger_(std::move(ledger)) {}

    const std::string& network() const { return network_; }
    const std::string& name() const { return name_; }
    OnionLedger& ledger() const { return *ledger_; }
    /// Lets go before the end of the scope.
    void release() { ledger_.release(); }

private:
    std::string network_;
    std::string name_;
    Guard<OnionLedger> ledger_;
};

/// One ledger for each service tenant of each network that this run has published.
class OnionServiceBook {
public:
    Task<OnionTurn> take_turn(std::string network, std::string name);
    /// The tenants of the network that this run has published.
    std::vector<std::string> tenants_of(const std::string& network) const;

private:
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Mutex<OnionLedger>>> ledgers_;
};

OnionServiceBook& onion_service_book();

/// Waits while somebody else decides about the tenant's onion services.
Task<OnionTurn> take_onion_turn(std::string network, std::string name);

}  // namespace zolvcore::network::protocol::control_commands
