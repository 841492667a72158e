// What the agent has asked a daemon to do with each service tenant's onion services, so that an answer can be judged
// by what was asked after it.
//
// A tenant's ADD_ONION and DEL_ONION are decided and queued only under its `OnionTurn`, so the ledger counts them in
// the order in which the daemon receives them. The turn is never held while the daemon is awaited. For the agent
// strand only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/lock.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::network::protocol::control_commands {

/// Requests are numbered from 1 in the order in which they were queued.
class OnionLedger {
public:
    /// The number of the ADD_ONION that is queued next.
    std::uint64_t next_request() { return ++requests_; }
    /// For the latest request, which could not be queued after all.
    void withdraw_request() { --requests_; }
    /// Whether no ADD_ONION was queued after that one: only the latest request decides the tenant's service.
    bool is_latest(std::uint64_t request) const { return request == requests_; }

    void note_made(const std::string& address, std::uint64_t request);
    /// The daemon refused that request, so what it was to make again stays deleted.
    void note_refused(std::uint64_t request);
    /// The daemon refused to delete the address for another reason than that it has no such service: it still has it.
    void note_kept(const std::string& address);
    void note_deleted(const std::string& address);
    /// False once a DEL_ONION of the address was queued after the ADD_ONION that last made it. An address that this
    /// run has not seen, such as one that an earlier run published, is taken to be held.
    bool holds(const std::string& address) const;

private:
    struct Entry {
        std::uint64_t made = 0;
        std::optional<std::uint64_t> deleted;  ///< The requests queued before its DEL_ONION.
    };

    void forget_oldest_deleted();

    std::uint64_t requests_ = 0;
    std::map<std::string, Entry> addresses_;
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

private:
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Mutex<OnionLedger>>> ledgers_;
};

OnionServiceBook& onion_service_book();

/// Waits while somebody else decides about the tenant's onion services.
Task<OnionTurn> take_onion_turn(std::string network, std::string name);

}  // namespace zolvcore::network::protocol::control_commands
