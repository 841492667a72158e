// The decisions about one service tenant's onion services, as a state machine with no I/O: what a publication and a
// withdrawal ask of the daemon, what an ADD_ONION's or a DEL_ONION's answer, its loss or its refusal means, how the
// tenant takes in a service that the daemon made, when a refused deletion is asked for again, and what a login deletes.
//
// It holds the tenant's ledger (onion_ledger.hpp), which says which services the daemon may hold, and the due times of
// the deletions to ask for again. Each input is one call, given what it needs of the tenant (`OnionTenantView`) and the
// time; each answers with the actions that the caller carries out, in order: commands to queue (whose answers come
// back through the calls below), changes of the tenant's record, a write of the ledger's addresses to disk, a retry due
// at a time, and the log's records. It has no lock of its own: the caller holds the tenant's `OnionTurn` around each
// call and the actions that it returns. For the agent strand only.
//
// Beside it, what a login asks of each service tenant, as pure functions of its view: whether its service is published
// again, and whether the public keys of the service that it took in are withdrawn.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/lock.hpp"
#include "logging/log.hpp"
#include "zolvcore/config/config.hpp"
#include "zolvcore/network/protocol/control_commands/onion_ledger.hpp"

namespace zolvcore::network::protocol::control_commands {

struct HiddenServiceConfig {
    std::string name;  ///< Of the service tenant.
    std::string registration_key;
    std::string uuid;
    std::string ip_address;
    /// Without "ED25519-V3:"; empty for a new service, which the publication makes a key for, and with it an address.
    std::string ed25519_key;
    std::optional<std::vector<config::ServiceAddress>> clear_services;
    std::uint16_t port = 0;
    std::uint16_t virtual_port = 0;
};

/// As the daemon made it for that description.
MadeService made_service(const std::string& onion_address, const HiddenServiceConfig& service);

/// With one ".onion" at its end, as the daemon's answers give it.
std::string onion_address_of(std::string address);

/// 56 characters of lower-case base32 and ".onion": the one check of an address that comes from outside, the daemon's
/// answer or the record on disk, before it can reach a DEL_ONION line, a tenant's file or its manager.
bool is_onion_address(std::string_view address);

/// The ADD_ONION line for the service, without its line end; with its key, or NEW for a service without one.
Result<std::string> add_onion_command(const HiddenServiceConfig& service);

/// A key of the agent's making (without "ED25519-V3:") and the address that it gives, with ".onion".
struct FreshKey {
    std::string key;
    std::string address;
};

/// What an ADD_ONION is for.
enum class Asked : std::uint8_t {
    as_described,
    /// To make a service again where the daemon served it, after it refused to move it.
    restoring,
    /// To make it again as described, after the daemon answered that it holds the address already.
    after_collision,
};

/// One ADD_ONION as it was queued: what it describes, its number in the ledger, what it is for, and the address that
/// its key makes, if known.
struct OnionRequest {
    HiddenServiceConfig service;
    std::uint64_t request = 0;
    Asked asked = Asked::as_described;
    std::string computed;
};

/// The tenant as its record and its connection have it when the machine is asked.
struct OnionTenantView {
    /// It has a record: a tenant that is gone has none.
    bool known = true;
    /// It has a connection, live or not.
    bool connected = false;
    /// Connected, on a connection that is live.
    bool live = false;
    bool removed = false;
    /// Its record names no final port: no login publishes it, so it serves nothing, connected or not.
    bool deactivated = false;
    /// The address that its record names, with ".onion"; empty for none.
    std::string recorded;
    /// The service as its record describes it now, if it has one.
    std::optional<HiddenServiceConfig> wanted;
    /// Its manager has authenticated it on a live connection that is established: a login publishes it and asks for its
    /// users. Known to the login's views of the network's tenants alone, which read the transport; false elsewhere.
    bool authenticated = false;
    /// Reached through its tunnel alone, never as an onion service.
    bool portal = false;
    /// The address, with ".onion", that this run's service record names since the tenant took in a service from the
    /// daemon, and until it forgets it; a new run knows the address on file alone (`recorded`).
    std::string taken_in;
};

/// DEL_ONION of the address, unless the ledger has it deleted already by then. Its answer comes back through
/// `OnionMachine::deletion_answered`, its loss on two connections through `deletion_unanswered`.
struct DeleteOnion {
    std::string address;
};
/// ADD_ONION of the service, for that purpose, with the address that its key makes if known. Its answers come back
/// through `OnionMachine::add_onion_answered` and the calls after it, with the request's number that queuing it gives.
struct AddOnion {
    HiddenServiceConfig service;
    Asked asked = Asked::as_described;
    std::string address;
    /// With a key just made: unsent, it gives way to a later publication of the tenant, which supersedes it.
    bool anew = false;
};
/// The publication could not be made; nothing more was asked for.
struct NotPublished {
    std::string reason;
};
/// A pause before what follows, after a deletion, so that the daemon drops the old service before it makes the new;
/// the shell leaves it out if that deletion could not be queued.
struct Pause {
    Duration duration;
};
/// The daemon made the service, or the tenant keeps it in place of a request that the daemon would not carry out: the
/// tenant is to take it in (handle_add_onion_event).
struct TakeIn {
    std::string address;  ///< With ".onion".
    /// As it was asked for, but with the daemon's key if it made one; or as the daemon serves what the tenant keeps.
    HiddenServiceConfig service;
    /// The request whose answer it counts as.
    std::uint64_t request = 0;
    /// Where the daemon served it before it refused to move it, which may not be where the record says.
    bool restored = false;
};
/// DEL_ZOLVANE_PUB_KEY_ONION: the daemon drops the service's public keys, so that it lets nobody in.
struct WithdrawPublicKeys {
    std::string address;
};
/// The tenant's record is to name the service's address and key, saved to its file before anything else is done.
struct RecordService {
    std::string address;
    std::string key;
};
/// The service is to move where the record says, deleting `address` first (update_hidden_service).
struct MoveService {
    std::string address;
    HiddenServiceConfig wanted;
};
/// The tenant serves the address: its access records go to its manager, its users' keys move to it, and, if `declare`,
/// its manager is told where the daemon serves it. Carried out once the turn is let go; a tenant that is no longer
/// live by then is handed to `OnionMachine::disconnected_meanwhile`.
struct Serve {
    std::string address;
    HiddenServiceConfig served;
    bool declare = true;
};
/// The daemon no longer has the address and nothing makes it again: `OnionMachine::withdrawn` says, given the tenant,
/// whether its record forgets it.
struct Withdrawn {
    std::string address;
};
/// A record that names the address forgets it: the daemon has answered its deletion, or, if not `deleted`, the
/// DEL_ONION before this action asks for it.
struct ForgetAddress {
    std::string address;
    bool deleted = true;
};
/// The ledger's addresses may have changed: they go to disk.
struct KeepOnDisk {};
/// A refused deletion, or a publication that could not be made, is to be asked for again then:
/// `OnionMachine::retry_due` at that time.
struct RetryAt {
    Instant due;
};
/// The tenant's service is to be published again, if a login would publish it now (declare_tenant_hidden_service).
struct Republish {};
/// A record for the log, under the target of the module that the text belongs to; under the caller's when it names
/// none.
struct OnionNote {
    logging::Level level = logging::Level::debug;
    std::string text;
    logging::Target target{};
};

using OnionAction =
    std::variant<DeleteOnion, AddOnion, NotPublished, Pause, TakeIn, WithdrawPublicKeys, RecordService, MoveService,
                 Serve, Withdrawn, ForgetAddress, KeepOnDisk, RetryAt, Republish, OnionNote>;
using OnionActions = std::vector<OnionAction>;

inline void write_note(const OnionNote& note, const logging::Target& caller) {
    (note.target.name.empty() ? caller : note.target).at(note.level, "{}", note.text);
}

class OnionMachine {
public:
    /// Before a refused deletion is asked for again; doubled with each refusal in a row, up to the longest.
    static constexpr Duration first_retry_pause = std::chrono::seconds{5};
    static constexpr Duration longest_retry_pause = std::chrono::minutes{5};

    /// The network and tenant that the log's records name.
    void name(std::string network, std::string tenant);

    OnionLedger& ledger() { return ledger_; }
    const OnionLedger& ledger() const { return ledger_; }

    /// Publishes the tenant's service: deletes `onion_to_delete` first, unless it is empty or deleted already, and then
    /// adds the service. A service without a key, or with one that names no service that is known, gets a new one from
    /// `make_key`, so that its address is known before the daemon is asked.
    OnionActions publish(std::string onion_to_delete, HiddenServiceConfig service,
                         const std::function<Result<FreshKey>()>& make_key);
    /// Withdraws the tenant's service at its disconnection, deactivation or removal: what its record names, answers
    /// that wait for a later request, and services whose deletion the daemon refused, each with its public keys. The
    /// record names its address until the daemon has answered its deletion.
    OnionActions withdraw(const OnionTenantView& view);
    /// Its manager has ended its connection for another reason than a deactivation: the daemon keeps serving what the
    /// tenant's record names, but a service that cannot hear of revocations lets nobody in, so the public keys of that
    /// service and of every other that the daemon may hold for the tenant are withdrawn, and no later pass loads them.
    /// What its service supersedes, kept until the users' keys reached it, is deleted.
    OnionActions kicked_out(const OnionTenantView& view);
    /// The tenant has been removed: its machine goes once it holds nothing.
    void removed() { ledger_.note_removed(); }

    /// An ADD_ONION about to be queued: numbered, and the address that its key makes held from now on.
    OnionRequest queue_request(const AddOnion& addition);
    /// It could not be queued after all.
    void request_unqueued(const OnionRequest& request);

    /// The daemon's reply to an ADD_ONION: the service that it made, to take in; or a refusal, which leaves the tenant
    /// what decides in its place, if anything, and the tenant's service is published again after a pause
    /// (paced as `publication_unsaved`). Refused as a collision after a write whose answer was lost, the daemon holds
    /// the address already: it is deleted and made once more as asked. A 250 that names no onion address, or another
    /// one than the request's key makes, proves nothing: it is taken as left unanswered.
    OnionActions add_onion_answered(const OnionRequest& asked, std::string_view reply, const OnionTenantView& view,
                                    Instant now);
    /// Dropped unsent: it made nothing.
    OnionActions add_onion_dropped(const OnionRequest& asked, const OnionTenantView& view);
    /// Left unanswered on two connections: the daemon may have made it, so its address stays held to be deleted, and
    /// the tenant keeps what it would keep had the daemon refused it, publishing again after a pause.
    OnionActions add_onion_unanswered(const OnionRequest& asked, const OnionTenantView& view, Instant now);
    /// Written on a connection that ended before its answer, and to be written again: the daemon may have made it.
    void add_onion_rewritten(std::uint64_t request);

    /// The tenant takes in a service that the daemon made, or that it keeps in place of a refused request: recorded,
    /// with what it supersedes deleted once the users' keys have reached it (`keys_moved`), and served, or made again
    /// where the record says if it moved meanwhile. The new service of a tenant that has gone, or is no longer live, is
    /// deleted instead; one asked for before a later request of the tenant waits for that request's answer, or is
    /// deleted once a later one has decided.
    OnionActions take_in(const TakeIn& made, const OnionTenantView& view);
    /// The tenant serves the service that it took in, and the users' keys have been `queued` for it: what that service
    /// supersedes, which let them in until then, loses its keys and is deleted. Not yet queued, for want of the
    /// manager's list, only a service that an earlier run left waits for them: it may hold the keys that the last
    /// process loaded, and nothing else does.
    OnionActions keys_moved(const OnionTenantView& view, bool queued = true);
    /// The tenant was disconnected while it took in the service.
    OnionActions disconnected_meanwhile(const TakeIn& made, const OnionTenantView& view);

    /// The daemon's reply to a DEL_ONION of the address queued at `mark` (the ledger's `deletion_mark()` then): 250
    /// deleted it, 552 says that it has no such service, but for one that a write whose answer was never seen may still
    /// make, which is asked for again after the first pause; any other code leaves it there, to be deleted again after
    /// a pause. Once a later request has asked to make the service again and a later DEL_ONION to delete it again, only
    /// the later one's answer tells.
    OnionActions deletion_answered(const std::string& address, std::uint64_t mark, std::string_view reply, Instant now);
    /// The DEL_ONION was left unanswered on two connections, or dropped unsent as a copy of such a one: the daemon may
    /// still have the service, so it counts as refused.
    OnionActions deletion_unanswered(const std::string& address, std::uint64_t mark, Instant now);
    /// A deleted address that nothing makes again leaves the record of a tenant that is not live. A live one keeps it,
    /// so that its next service, or its disconnection, withdraws the keys loaded for it meanwhile.
    OnionActions withdrawn(const std::string& address, const OnionTenantView& view);
    /// A publication whose address could not be saved, so that nothing was sent: it is made again after a pause, 5 s
    /// doubling with each failure in a row up to 5 minutes, unless another publication goes out first. A refused one
    /// is paced with the same count, until the tenant takes in a service as its record describes it.
    OnionActions publication_unsaved(Instant now);
    /// The deletions whose pause is over, but the address that the tenant serves; and the publication to make again,
    /// once its pause is over, for a tenant that serves nothing, or not as its record describes it (a refused move).
    OnionActions retry_due(Instant now, const OnionTenantView& view);
    /// What an earlier run may have left in the daemon for the tenant: taken for refused deletions, which that run's
    /// last commands may still make.
    OnionActions adopt_left_over(const std::vector<std::string>& addresses);
    /// A login of the daemon: each service whose deletion the daemon refused is deleted again, but the one that the
    /// tenant serves, and the one that an earlier run left and that the tenant's record names while the record
    /// publishes it, since the tenant may not have been started yet: that one stays until the tenant's new service is
    /// taken in, which supersedes it, and is looked at again after a pause, when it goes unless the tenant serves it.
    OnionActions login(const OnionTenantView& view, Instant now);

    /// The earliest retry that is due, if any.
    std::optional<Instant> next_retry() const;
    /// A publication that makes the tenant's service anew, as a login's does, has been queued and is still to be
    /// answered: the daemon gets it after any login, written again if it was written before, so a login publishes
    /// nothing more.
    bool is_publishing() const { return !publishing_.empty(); }

private:
    /// The answer to a DEL_ONION queued at `mark` that a later request to make the service again, and a later
    /// DEL_ONION, have overtaken: the daemon may hold what the later request made, and the later deletion's answer
    /// tells.
    bool is_overtaken(const std::string& address, std::uint64_t mark, OnionActions& actions) const;
    /// What the daemon holds besides the service at `address` (`OnionLedger::superseded_by`), and what waits for the
    /// users' keys to reach a newer service, which no longer waits.
    std::vector<std::string> superseded_and_moving_from(const std::string& address);
    /// The tenant wants none of what the daemon made for it.
    void withdraw_unwanted(const TakeIn& made, const OnionTenantView& view, OnionActions& actions);
    /// Refused, or dropped unsent: it made nothing, unless an earlier write of it lost its answer. What that may have
    /// made stays held; unless the tenant serves it, or keeps it in the refused one's place, nothing would delete it
    /// before a later service of the tenant's is taken in, which a tenant that has gone never has: it is deleted now.
    OnionActions not_made(const OnionRequest& asked, const OnionTenantView& view);
    /// Whether the tenant serves the address that its record names: it is live and published.
    static bool serves(const OnionTenantView& view);
    /// The address that the tenant serves and that no retry deletes.
    static std::string kept_address(const OnionTenantView& view);
    /// Left by an earlier run and named by the tenant's record, which publishes it.
    bool is_left_for(const std::string& address, const OnionTenantView& view) const;
    void pace_retry(const std::string& address, Instant now, OnionActions& actions);
    /// The publication is made again after its pause. Made as a new service, like a login's, it leaves the one that
    /// the tenant serves until it is taken in.
    void pace_republish(Instant now, OnionActions& actions);
    /// After a refusal, or a loss on two connections: for a live tenant whose record publishes it.
    void republish_after_failure(const OnionTenantView& view, Instant now, OnionActions& actions);
    /// It serves what its record describes, at the record's target and ports.
    bool serves_as_described(const OnionTenantView& view) const;
    static Duration retry_pause(unsigned refusals);

    OnionLedger ledger_;
    /// By address: when its refused deletion is asked for again.
    std::map<std::string, Instant> retries_;
    /// What the tenant's latest service supersedes: served, with the users' keys, until those keys have reached it.
    std::set<std::string> moving_from_;
    /// With ".onion": what an earlier run may have left, as adopted.
    std::set<std::string> left_over_;
    /// The requests of the publications anew that are queued and still to be answered.
    std::set<std::uint64_t> publishing_;
    /// When a publication that was refused or could not be saved is made again, and how many failed in a row.
    std::optional<Instant> republish_at_;
    unsigned publications_failed_ = 0;
    std::string network_;
    std::string tenant_;
};

class OnionServiceBook;

/// A service tenant's turn at its onion services: held around a call of its machine and the carrying out of the actions
/// that the call returns, never while the daemon is awaited, since each answer takes the turn afresh. It keeps the
/// machine alive, also once its network has gone.
class OnionTurn {
public:
    OnionTurn(std::string network, std::string name, std::shared_ptr<Mutex<OnionMachine>> owner,
              Guard<OnionMachine> machine, OnionServiceBook* book = nullptr)
        : network_(std::move(network)),
          name_(std::move(name)),
          owner_(std::move(owner)),
          machine_(std::move(machine)),
          book_(book) {}
    OnionTurn(OnionTurn&& other) noexcept = default;
    OnionTurn& operator=(OnionTurn&&) = delete;
    ~OnionTurn() { release(); }

    const std::string& network() const { return network_; }
    const std::string& name() const { return name_; }
    OnionMachine& machine() const { return *machine_; }
    OnionLedger& ledger() const { return machine_->ledger(); }
    /// Lets go before the end of the scope.
    void release();

private:
    std::string network_;
    std::string name_;
    std::shared_ptr<Mutex<OnionMachine>> owner_;
    Guard<OnionMachine> machine_;
    OnionServiceBook* book_ = nullptr;
};

/// The onion services' record of a network as this run has it (held_onion_services.cpp).
struct OnionServicesRecord;

/// All that this run holds of one network's onion services, besides the tenants' files: each service tenant's machine,
/// and the record of what the daemon may hold. Let go with the network.
struct NetworkOnions {
    std::map<std::string, std::shared_ptr<Mutex<OnionMachine>>> machines;
    /// Made when it is first read.
    std::shared_ptr<OnionServicesRecord> record;
};

/// One home for each network whose onion services this run has touched, with a machine for each service tenant of it
/// that this run has published.
class OnionServiceBook {
public:
    Task<OnionTurn> take_turn(std::string network, std::string name);
    /// The same, but only if the tenant still has its machine: none is made for it.
    Task<std::optional<OnionTurn>> take_kept_turn(std::string network, std::string name);
    /// The tenants of the network that this run has published.
    std::vector<std::string> tenants_of(const std::string& network) const;
    /// Lets a spent machine go, unless somebody waits for its turn.
    void drop_if_unawaited(const std::string& network, const std::string& name);

    /// The network's home, made if it has none; held across a suspension, it stays valid after the network has gone.
    std::shared_ptr<NetworkOnions> network(const std::string& identifier);
    /// The network has been removed: what this run held of its onion services goes. A turn still held keeps its
    /// machine until it is let go; later answers find none.
    void drop_network(const std::string& identifier);

private:
    std::map<std::string, std::shared_ptr<NetworkOnions>> networks_;
};

OnionServiceBook& onion_service_book();

/// Waits while somebody else decides about the tenant's onion services.
Task<OnionTurn> take_onion_turn(std::string network, std::string name);
/// The same for a tenant whose machine may have gone meanwhile, with all that it held: nothing then.
Task<std::optional<OnionTurn>> take_kept_onion_turn(std::string network, std::string name);

/// Whether the tenant's record describes a service that a login publishes once its manager has authenticated it: a
/// tenant that is known and not removed, whose service is no portal and forwards to an IP address at a final port.
bool record_publishes(const OnionTenantView& view);

/// Whether a login publishes the tenant's service: its manager has authenticated it, and its record publishes it. Also
/// one whose record names no address: its last publication was refused, or its answer lost.
bool published_at_login(const OnionTenantView& view);

/// Whether the tenant serves its service now: its connection is live, and its ledger holds the address that its record
/// names. A restatement of the daemon's state, which is no login, publishes only a tenant that a login would publish
/// and that serves nothing: publishing one that serves would give it a new address.
bool serves_now(const OnionTenantView& view, const OnionLedger& ledger);

/// The service whose public keys a login withdraws from the daemon, with ".onion"; empty for none. A service tenant
/// that its manager has not authenticated cannot hear of revocations, so the service that it took in lets nobody in.
std::string keys_withdrawn_at_login(const OnionTenantView& view);

}  // namespace zolvcore::network::protocol::control_commands
