// A network's command queue and the agent's handling of its answers against a model daemon, with no sockets and a
// clock of the test's.
//
// Each seed interleaves at random the changes that the agent's tenants make (keys granted and withdrawn, services
// edited, reconfigured, deactivated, connected, disconnected, kicked out by their managers, removed and taken from
// their users, settings switched; two services may share a target and a front port) with what the connection, the
// daemon and the agent's own process do (logins, answers that come amid a login's pass, cut connections, answers held
// back, lost or never given, refusals of every code, replies with lines that add nothing, restarts of the daemon and
// of the agent). Then the daemon behaves, answers everything, and a last login tells it the state again; and the
// agent's process is killed once more, and the next one starts from what the last one saved.
//
// The daemon knows only its own words (model_daemon.hpp). It must end holding what the tenants' records want: no key
// of a withdrawn, denied, disconnected or removed user, every key and setting that they want, one service for each
// connected published tenant at the ports that its manager was told, and none that no tenant names but the one that a
// kicked-out tenant's record names, which the agent keeps serving. Meanwhile, in quiet times too, no key that a
// withdrawal carried out took out while the records did not want it is loaded again by a later command, and a daemon
// that answers everything holds nothing that the records do not want, and serves each published tenant where its
// manager was told, whenever all has been answered. At every login, a new process's first too, what the agent counts
// as held covers every key that the daemon holds. What the agent does not handle yet is left out of the seeds or the
// checks (`awaiting_fixes`).
//
// The agent's own decisions about a tenant's onion services are its machine's (onion_machine.hpp): what a publication
// and a withdrawal ask of the daemon, what an answer to an ADD_ONION or a DEL_ONION, or its loss, means, how the tenant
// takes in a service, when a refused deletion is asked for again, and what a login deletes. `Agent::carry_out` stands
// for the shells that carry out its actions on the tenants' records and the queue. What the agent's callers do beyond
// it is written here after them: when a tenant's change publishes or withdraws its service, the keys in the tenants'
// changes, and the login's pass in `Agent::login_pass`, which asks the agent which tenants to publish and whose
// services' public keys to withdraw (`published_at_login`, `keys_withdrawn_at_login`).
#include <coroutine>
#include <random>

#include "base/text.hpp"
#include "model_daemon.hpp"
#include "support/support.hpp"
#include "user_agent/event_handler/control/key_resynchronisation.hpp"
#include "zolvcore/network/protocol/control_commands/command_queue.hpp"
#include "zolvcore/network/protocol/control_commands/commands_helper.hpp"
#include "zolvcore/network/protocol/control_commands/front_write.hpp"
#include "zolvcore/network/protocol/control_commands/onion_services.hpp"

namespace user_agent::event_handler::control {
namespace {

using namespace network::protocol::control_commands;
using namespace std::chrono_literals;

constexpr std::string_view organisation = "org";

std::string describe(const model::Daemon& daemon) {
    std::vector<std::string> items;
    for (const auto& [name, held] : daemon.private_keys)
        items.push_back(fmt::format("priv {}/{}/{}={}", name.onion, name.organisation, name.user, held.key));
    for (const auto& [name, held] : daemon.public_keys)
        items.push_back(fmt::format("pub {}/{}/{}={}", name.onion, name.organisation, name.user, held.key));
    for (const auto& [id, held] : daemon.services)
        items.push_back(fmt::format("onion {} {},{}:{}", id.substr(0, 6), held.front_port, held.host, held.port));
    return fmt::format("{}", fmt::join(items, ", "));
}

/// Stands in for a command's callbacks, so that the model runs them without a runtime.
struct ModelReply {
    std::shared_ptr<std::function<void(std::string)>> handle;
    Task<> operator()(ConnectionHandle, std::string) const { co_return; }
};
struct ModelDropped {
    std::shared_ptr<std::function<void()>> handle;
    Task<> operator()() const { co_return; }
};

void run_reply(const CurrentCommand& command, const std::string& reply) {
    if (const auto* model = command.reply_callback.target<ModelReply>(); model && *model->handle)
        (*model->handle)(reply);
}

void run_dropped(const CurrentCommand& command) {
    if (const auto* model = command.on_dropped.target<ModelDropped>(); model && *model->handle) (*model->handle)();
}

/// The model's coroutines, which carry out the steps of `write_front` without a runtime: each runs at once, and stops
/// only where the model's disk keeps a save waiting, until the model ends that save or the agent's process.
template <class T = void>
class Step;

namespace detail {

template <class T>
struct StepPromise;

template <class T>
struct StepPromiseBase {
    std::coroutine_handle<> awaiting;
    Step<T> get_return_object();
    std::suspend_never initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
        struct Resume {
            std::coroutine_handle<> awaiting;
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<>) noexcept {
                return awaiting ? awaiting : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        return Resume{awaiting};
    }
    void unhandled_exception() { std::terminate(); }
};

template <class T>
struct StepPromise : StepPromiseBase<T> {
    std::optional<T> value;
    void return_value(T made) { value = std::move(made); }
};

template <>
struct StepPromise<void> : StepPromiseBase<void> {
    void return_void() {}
};

}  // namespace detail

template <class T>
class Step {
public:
    using promise_type = detail::StepPromise<T>;
    explicit Step(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    Step(Step&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Step& operator=(Step&&) = delete;
    ~Step() {
        if (handle_) handle_.destroy();
    }

    bool done() const { return handle_.done(); }
    bool await_ready() const { return handle_.done(); }
    void await_suspend(std::coroutine_handle<> awaiting) { handle_.promise().awaiting = awaiting; }
    T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*handle_.promise().value);
    }

private:
    std::coroutine_handle<promise_type> handle_;
};

template <class T>
Step<T> detail::StepPromiseBase<T>::get_return_object() {
    return Step<T>{std::coroutine_handle<StepPromise<T>>::from_promise(static_cast<StepPromise<T>&>(*this))};
}

struct Service {
    std::string name;
    bool connected = false;
    bool synchronised = false;
    bool removed = false;
    std::string address;  ///< With ".onion".
    std::string key;
    /// The address that the record took in during this process, and has not forgotten: a new one knows `address` from
    /// the file alone.
    std::string taken_in;
    std::string ip = "10.0.0.1";
    /// Where its ports are drawn from: two tenants with one base may forward to the same target at the same port.
    std::uint16_t base = 8000;
    std::uint16_t port = 8080;
    std::uint16_t virtual_port = 80;
    std::map<std::string, std::string> authorised;  ///< User to public key.
    std::int64_t list_flag = 0;
    /// Its manager answers the agent's requests for the list of its users.
    bool lists_answered = true;
    /// What its manager was told last: the address and where the daemon serves it. Empty until then.
    std::optional<std::pair<std::string, model::OnionService>> declared;
    /// Its manager ended its connection: the agent keeps serving the address that its record names, and no login
    /// publishes it again.
    bool kicked_out = false;
    /// The agent's decisions about its onion services.
    OnionMachine machine;
    /// What the network's folder says the daemon may hold for it, and what an earlier process left there.
    std::vector<std::string> kept_on_disk;
    std::vector<std::string> left_over;
    /// What this process took from an earlier one.
    std::vector<std::string> adopted;
};

struct User {
    std::string name;
    bool connected = false;
    bool synchronised = false;
    std::map<std::string, std::string> keys;  ///< Onion address to private key.
    /// Its manager answers the agent's requests for the list of its services.
    bool lists_answered = true;
};

/// What the seeds do, and what the checks look at, that the agent does not handle yet: each is left out until the fix
/// that it waits for. None is, now.
constexpr std::string_view awaiting_fixes = "";

/// MODEL_WITHOUT, a comma-separated list of such names, leaves out those in place of the ones that await fixes
/// (empty, it leaves out nothing): to find which of them a failing seed needs. The random draws stay the same.
/// Set while kept seeds replay with what was left out when they were found.
std::optional<std::string> left_out_here;

bool is_left_out_of(std::string_view list, std::string_view what) {
    return fmt::format(",{},", list).find(fmt::format(",{},", what)) != std::string::npos;
}

bool is_left_out(std::string_view what) {
    static const std::string without = [] {
        const char* text = std::getenv("MODEL_WITHOUT");
        return fmt::format(",{},", text ? std::string_view{text} : awaiting_fixes);
    }();
    return left_out_here.value_or(without).find(fmt::format(",{},", what)) != std::string::npos;
}

class Agent {
public:
    explicit Agent(std::mt19937_64& random) : random_(random) {
        // Two tenants may share a target: then their first publications are the same line.
        const bool shared_target = pick(3) == 0 && !is_left_out("shared_target");
        // Ports drawn from a few, so that two tenants often describe their services alike.
        if (shared_target) spread_ = 2;
        for (int i = 0; i < 2; ++i) {
            const auto base = static_cast<std::uint16_t>(shared_target ? 8000 : 8000 + 1000 * i);
            services_.push_back(std::make_unique<Service>(Service{.name = fmt::format("s{}", i),
                                                                  .base = base,
                                                                  .port = static_cast<std::uint16_t>(base + 80),
                                                                  .list_flag = draw()}));
        }
        for (int i = 0; i < 3; ++i) users_.push_back(User{.name = fmt::format("u{}", i)});
        if (shared_target) note("the services share a target");
        // Now and then one manager never answers a list: its tenant stays unsynchronised, and every pass goes tenant
        // by tenant.
        if (pick(4) == 0) users_[pick(users_.size())].lists_answered = false;
        if (pick(6) == 0) services_[pick(services_.size())]->lists_answered = false;
    }

    CommandQueue queue;
    model::Daemon daemon;
    /// What happened, for a seed that fails, when MODEL_TRACE is set.
    std::vector<std::string> trace;
    const bool tracing = std::getenv("MODEL_TRACE") != nullptr;

    template <class... Arguments>
    void note(fmt::format_string<Arguments...> format, Arguments&&... arguments) {
        if (tracing) trace.push_back(fmt::format(format, std::forward<Arguments>(arguments)...));
    }
    std::size_t most_queued = 0;
    bool audit = false;
    std::optional<std::string> proxy;

    // The tenants' changes.

    void change() {
        in_change_ = true;
        change_at_random();
        in_change_ = false;
    }

    /// The withdrawals that the tenants' changes have asked for and that are still queued: the queue writes them in
    /// the quiet time of their kind too, or nothing would take out what they withdraw until it ends.
    std::set<std::string> change_withdrawals;

    void change_at_random() {
        auto& user = users_[pick(users_.size())];
        auto& service = *services_[pick(services_.size())];
        const auto what = pick(17);
        note("change {} {} {}", what, user.name, service.name);
        switch (what) {
            case 0: connect_user(user); break;
            case 1: disconnect_user(user); break;
            case 2:
            case 3: grant_private_key(user, service); break;
            case 4: withdraw_private_key(user); break;
            case 5: connect_service(service); break;
            // Now and then its manager ends the connection in its place. Left out, it draws nothing, so that the seeds
            // kept before it still do what they did.
            case 6:
                if (!is_left_out("kick_out") && pick(4) == 0) {
                    kick_out(service);
                } else {
                    disconnect_service(service);
                }
                break;
            case 7: grant_public_key(service, user); break;
            case 8: revoke_public_key(service); break;
            case 9: edit_service(service); break;
            case 10: deactivate_service(service); break;
            // Rarer, or few seeds would keep a service to publish.
            case 11:
                if (pick(4) == 0) remove_service(service);
                break;
            case 12: switch_audit(); break;
            case 13: set_proxy(); break;
            case 14: reconfigure_service(service); break;
            case 15:
                if (!is_left_out("rem_serv")) take_service_from(user, service);
                break;
            // Rarer than the rest: about one seed in four restarts the agent.
            case 16:
                if (pick(8) == 0 && !is_left_out("agent_restart")) restart();
                break;
        }
    }

    void connect_user(User& user) {
        if (user.connected) return;
        user.connected = true;
        user.synchronised = false;
        if (pick(2) == 0) list_info_answered(user);
    }

    /// The manager's list of the user's services, with their keys.
    void list_info_answered(User& user) {
        if (!user.connected || !user.lists_answered) return;
        user.synchronised = true;
        load_private_keys(user);
    }

    void load_private_keys(const User& user) {
        const auto flag = draw();
        for (const auto& [onion, key] : user.keys) {
            push(fmt::format("ADD_ZOLVANE_PRIV_KEY {} {} {} {} {}", onion, organisation, user.name, key, flag));
        }
        push(fmt::format("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG {} {} {}", organisation, user.name, flag));
    }

    void disconnect_user(User& user) {
        if (!user.connected) return;
        user.connected = false;
        user.synchronised = false;
        // No key carries the new flag.
        push(fmt::format("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG {} {} {}", organisation, user.name, draw()));
    }

    void grant_private_key(User& user, const Service& service) {
        if (service.address.empty()) return;
        user.keys[service.address] = fmt::format("p{}", ++keys_made_);
        if (user.connected && user.synchronised) load_private_keys(user);
    }

    void withdraw_private_key(User& user) {
        if (user.keys.empty()) return;
        user.keys.erase(std::next(user.keys.begin(), static_cast<std::ptrdiff_t>(pick(user.keys.size()))));
        if (user.connected && user.synchronised) load_private_keys(user);
    }

    void connect_service(Service& service) {
        if (service.connected || service.removed) return;
        service.connected = true;
        service.kicked_out = false;
        service.synchronised = false;
        // declare_tenant_hidden_service: a record with no final port is published nowhere.
        if (service.port != 0) publish(service, "", "");
        if (pick(2) == 0) list_users_answered(service);
    }

    void list_users_answered(Service& service) {
        if (!service.connected || !service.lists_answered) return;
        service.synchronised = true;
        service.list_flag = draw();
        load_public_keys(service);
        carry_out(service, service.machine.keys_moved(login_view_of(service)));
    }

    void load_public_keys(const Service& service) {
        if (service.address.empty()) return;
        for (const auto& [user, key] : service.authorised) {
            push(fmt::format("ADD_ZOLVANE_PUB_KEY {} {} {} {} {}", service.address, organisation, user, key,
                             service.list_flag));
        }
        push(fmt::format("CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG {} {}", service.address, service.list_flag));
    }

    void grant_public_key(Service& service, const User& user) {
        const auto key = fmt::format("P{}", ++keys_made_);
        service.authorised[user.name] = key;
        // A new user comes under the flag of the service's last list.
        if (service.connected && service.synchronised && !service.address.empty()) {
            push(fmt::format("ADD_ZOLVANE_PUB_KEY {} {} {} {} {}", service.address, organisation, user.name, key,
                             service.list_flag));
        }
    }

    void revoke_public_key(Service& service) {
        if (service.authorised.empty()) return;
        const auto user =
            std::next(service.authorised.begin(), static_cast<std::ptrdiff_t>(pick(service.authorised.size())));
        if (service.connected && service.synchronised && !service.address.empty()) {
            push(fmt::format("DEL_ZOLVANE_PUB_KEY {} {} {}", service.address, organisation, user->first));
        }
        service.authorised.erase(user);
    }

    void edit_service(Service& service) {
        if (service.removed) return;
        service.port = static_cast<std::uint16_t>(service.base + 80 + pick(spread_));
        service.virtual_port = static_cast<std::uint16_t>(80 + pick(spread_));
        service.ip = "10.0.0.1";
        // The record's address and key: the service moves, and keeps its address.
        if (service.connected) publish(service, service.address, service.key);
    }

    /// The manager's configuration with a new endpoint: before the first answer there is nothing to move, and the
    /// answer is compared with the record.
    void reconfigure_service(Service& service) {
        if (service.removed) return;
        service.port = static_cast<std::uint16_t>(service.base + 80 + pick(spread_));
        service.ip = "10.0.0.2";
        if (service.connected && !service.address.empty()) publish(service, service.address, service.key);
    }

    /// The manager's configuration that takes the service down: disconnected, and its service withdrawn. The record
    /// keeps its target, so a later connection publishes the service there again.
    void deactivate_service(Service& service) {
        if (service.removed) return;
        disconnect_service(service);
    }

    void disconnect_service(Service& service) {
        if (!service.connected) return;
        service.connected = false;
        service.synchronised = false;
        service.declared.reset();
        withdraw_service(service);
    }

    /// handle_kick_out, for another reason than a deactivation: the connection ends, and the service stays up, but its
    /// public keys, and those of all that the daemon may hold for the tenant, are withdrawn. A user's disconnection
    /// finds the tenant disconnected already and withdraws nothing either.
    void kick_out(Service& service) {
        if (!service.connected) return;
        note("{} kicked out", service.name);
        service.connected = false;
        service.synchronised = false;
        service.declared.reset();
        service.kicked_out = true;
        carry_out(service, service.machine.kicked_out(view_by_handle(service)));
    }

    /// remove_service_tenant: disconnected first, then taken out of the repository. One that was disconnected already
    /// has its service withdrawn after that, from the record that its handle still holds. Its machine goes once it
    /// holds nothing.
    void remove_service(Service& service) {
        if (service.removed) return;
        const bool disconnected = !service.connected;
        disconnect_service(service);
        service.removed = true;
        if (disconnected) withdraw_service(service);
        service.machine.removed();
    }

    /// The manager of a user takes a service from her (REM_SERV): her key for it goes from the agent's records, her
    /// own pass withdraws it from the daemon, and the agent tells the daemon to drop the service's public keys, which
    /// the service's list still wants (queue_del_pub_key_onion_for_one_user).
    void take_service_from(User& user, const Service& service) {
        if (!user.connected || !user.keys.contains(service.address)) return;
        user.keys.erase(service.address);
        load_private_keys(user);
        push_command({.raw_command = "DEL_ZOLVANE_PUB_KEY_ONION " + service.address, .keeps_wanted = true});
    }

    /// The agent's process ends and a new one starts: the tenant files (their addresses and keys), the managers'
    /// lists, the settings and the held keys' record stay; the queue, the ledgers and the connections are new. The old
    /// process sent nothing on its way out.
    void restart() {
        note("agent restart");
        queue = CommandQueue{};
        for (auto& service : services_) {
            service->connected = false;
            service->synchronised = false;
            service->declared.reset();
            service->machine = OnionMachine{};
            service->taken_in.clear();
            service->left_over = service->kept_on_disk;
            service->adopted.clear();
            service->kicked_out = false;
        }
        for (auto& user : users_) {
            user.connected = false;
            user.synchronised = false;
        }
        restarted = true;
    }
    /// Set by a restart of the agent, for the connection to start again.
    bool restarted = false;
    /// The held keys' record: the text of its last save that ended well, or of its damage.
    std::optional<std::string> held_keys_file;

    /// restore_held_record, before the new process's first login: the disk may fail the read, or hold a record that a
    /// fault has damaged since its save.
    void restore_held_keys() {
        Result<std::optional<std::string>> text = held_keys_file;
        if (!is_left_out("disk")) {
            // The draw stays while the read's failure is left out, so that the seeds do what they did.
            if (pick(6) == 0) {
                if (!is_left_out("unreadable_held_record")) {
                    note("the held keys' record cannot be read");
                    text = fail("Input/output error");
                }
            } else if (held_keys_file && pick(6) == 0) {
                note("the held keys' record is damaged");
                held_keys_file->resize(held_keys_file->size() / 2);
                text = held_keys_file;
            }
        }
        const auto read = read_back(text);
        if (const auto* record = std::get_if<HeldRecord>(&read)) {
            queue.restore_held(*record);
        } else if (std::holds_alternative<UnknownHeldRecord>(read)) {
            queue.restore_unknown();
        }
    }

    /// keep_held_on_disk: each tenant's addresses go to disk as its ledger has them, before a command can make one.
    void keep_onions_on_disk() {
        for (auto& service : services_) {
            if (!service->left_over.empty()) continue;
            service->kept_on_disk = service->machine.ledger().may_hold();
        }
    }

    /// reconcile_when_due: what the daemon refused, or left unanswered, is told again once its pause is over.
    void reconcile_if_due() {
        if (queue.retry_due(now).ready != Retry::difference) return;
        const auto lines = queue.take_retry(now);
        if (lines.empty()) return;
        note("reconciliation");
        for (const auto& line : lines) push(line);
    }

    void switch_audit() {
        audit = !audit;
        push(audit ? "ENABLE_ZOLVANE_AUTHENTICATION" : "DISABLE_ZOLVANE_AUTHENTICATION");
    }

    void set_proxy() {
        proxy = fmt::format("10.0.0.{}:3128", pick(3));
        push("SETCONF HTTPSProxy=" + *proxy);
    }

    /// What a login sets off, in the order of the agent's resynchronisation.
    void login_pass() {
        if (proxy) push("SETCONF HTTPSProxy=" + *proxy);
        // adopt_left_over_onion_services: what an earlier process may have had the daemon make, to be deleted.
        for (auto& service : services_) {
            carry_out(*service, service->machine.adopt_left_over(service->left_over));
            std::ranges::move(service->left_over, std::back_inserter(service->adopted));
            service->left_over.clear();
        }
        keep_onions_on_disk();
        // The services that the new ones supersede keep their keys until those have theirs.
        std::set<std::string> superseded;
        for (auto& service : services_) {
            if (!published_at_login(login_view_of(*service))) continue;
            if (!service->taken_in.empty()) superseded.insert(service->taken_in);
            // A publication anew still to be answered reaches the daemon after the login.
            if (!service->machine.is_publishing()) publish(*service, "", "");
            list_users_answered(*service);
        }
        if (amid_login_pass) amid_login_pass();
        // delete_refused_onion_services
        for (auto& service : services_) carry_out(*service, service->machine.login(view_of(*service), now));
        const bool users_synchronised =
            std::ranges::all_of(users_, [](const User& user) { return !user.connected || user.synchronised; });
        Awaited awaited_users;
        for (const auto& user : users_) {
            if (user.connected && !user.synchronised)
                awaited_users.users.emplace_back(std::string{organisation}, user.name);
        }
        // restate: held unknown, the pass goes network-wide, whatever the lists.
        const auto& unknown = queue.unconfirmed();
        for (const auto& line : restate_private_keys(queue.state(), users_synchronised || unknown.any_private_key,
                                                     queue.held(), awaited_users))
            push(line);
        // Every service tenant, connected or not.
        const bool services_synchronised = std::ranges::all_of(
            services_, [](const auto& service) { return service->removed || service->synchronised; });
        Awaited awaited_services{.services = superseded};
        for (const auto& service : services_) {
            if (service->connected && !service->synchronised) awaited_services.services.insert(service->address);
        }
        const bool services_network_wide = services_synchronised && superseded.empty();
        for (const auto& line : restate_public_keys(queue.state(), services_network_wide || unknown.any_public_key,
                                                    queue.held(), awaited_services))
            push(line);
        // remove_unconnected_service_keys
        for (const auto& service : services_) {
            if (const auto address = keys_withdrawn_at_login(login_view_of(*service)); !address.empty())
                push("DEL_ZOLVANE_PUB_KEY_ONION " + address);
        }
        for (auto& user : users_) {
            if (user.connected) list_info_answered(user);
        }
        push("ENABLE_ZOLVANE_GATEWAY");
        push(audit ? "ENABLE_ZOLVANE_AUTHENTICATION" : "DISABLE_ZOLVANE_AUTHENTICATION");
        push_command({"getinfo circuit-status", {}}, true);
    }

    // The shells of the tenants' onion machines: publication (update_hidden_service), the withdrawal of a disconnected
    // or deactivated tenant, and what the machine decides of the answers.

    Instant now{};

    /// update_hidden_service; `key` empty for a new service: a connection's or a login's declaration sends none. The
    /// agent makes one when its machine asks, so that the address is known, and held, before the daemon is asked.
    void publish(Service& service, std::string onion_to_delete, std::string key) {
        const auto make_key = [this]() -> Result<FreshKey> {
            auto made = fmt::format("A{}", ++services_named_);
            auto address = model::Daemon::service_id_of(made) + ".onion";
            return FreshKey{std::move(made), std::move(address)};
        };
        carry_out(service, service.machine.publish(std::move(onion_to_delete), described(service, key), make_key));
    }

    /// hidden_service_of: the tenant's record, with that key.
    static HiddenServiceConfig described(const Service& service, std::string key) {
        return {.name = service.name,
                .ip_address = service.ip,
                .ed25519_key = std::move(key),
                .port = service.port,
                .virtual_port = service.virtual_port};
    }

    /// Every key names its address, the agent's and the daemon's alike.
    std::set<std::string> anew_publications;

    void queue_add_onion(Service& service, AddOnion addition) {
        const auto& sent = addition.service;
        const auto text = fmt::format("ADD_ONION ED25519-V3:{} Flags=Detach Port={},{}:{}", sent.ed25519_key,
                                      sent.virtual_port, sent.ip_address, sent.port);
        if (addition.anew) anew_publications.insert(text);
        auto* tenant = &service;
        const bool anew = addition.anew;
        const OnionRequest queued = service.machine.queue_request(addition);
        const auto request = queued.request;
        push_command({text, reply([this, tenant, queued](const std::string& answer) {
                          carry_out(*tenant, tenant->machine.add_onion_answered(queued, answer, view_of(*tenant), now));
                      }),
                      dropped([this, tenant, queued] {
                          carry_out(*tenant, tenant->machine.add_onion_dropped(queued, view_of(*tenant)));
                      }),
                      dropped([this, tenant, queued] {
                          carry_out(*tenant, tenant->machine.add_onion_unanswered(queued, view_of(*tenant), now));
                      }),
                      dropped([tenant, request] { tenant->machine.add_onion_rewritten(request); }),
                      anew ? service.name : std::string{}});
    }

    void delete_onion(Service& service, const std::string& address) {
        if (!service.machine.ledger().holds(address)) return;
        auto* tenant = &service;
        const auto mark = service.machine.ledger().deletion_mark();
        push_command({"DEL_ONION " + address.substr(0, address.size() - 6),
                      reply([this, tenant, address, mark](const std::string& answer) {
                          carry_out(*tenant, tenant->machine.deletion_answered(address, mark, answer, now));
                      }),
                      {},
                      dropped([this, tenant, address, mark] {
                          carry_out(*tenant, tenant->machine.deletion_unanswered(address, mark, now));
                      })});
        service.machine.ledger().note_deleted(address);
    }

    /// The daemon drops the service's public keys; the manager lists the address to no user from then on, and takes
    /// it from those who have it (REM_SERV), whose own passes withdraw their private keys for it.
    void withdraw_keys(const std::string& address) {
        push("DEL_ZOLVANE_PUB_KEY_ONION " + address);
        for (auto& user : users_) {
            if (user.keys.erase(address) && user.connected && user.synchronised) load_private_keys(user);
        }
    }

    /// onion_tenant_view, by the tenant's name: one that its removal has taken out of the repository is not found.
    static OnionTenantView view_of(const Service& service) {
        if (service.removed) return {.known = false, .removed = true};
        return view_by_handle(service);
    }

    /// The same through the tenant's handle, whose record outlives its removal. A tenant has its connection from its
    /// start on, live while its manager's connection runs.
    static OnionTenantView view_by_handle(const Service& service) {
        return {.connected = true,
                .live = service.connected,
                .removed = service.removed,
                .deactivated = service.port == 0,
                .recorded = service.address,
                .wanted = described(service, service.key)};
    }

    /// As a login's view of the network's tenants has it (view_tenants): a tenant that is connected in the model is
    /// one that its manager has authenticated.
    static OnionTenantView login_view_of(const Service& service) {
        auto view = view_of(service);
        view.authenticated = service.connected;
        view.taken_in = service.taken_in;
        return view;
    }

    /// The shells' part of what the machine decided: its commands queued, the record changed, the retries awaited.
    void carry_out(Service& service, const OnionActions& actions) {
        for (const auto& action : actions) {
            if (const auto* deletion = std::get_if<DeleteOnion>(&action)) {
                delete_onion(service, deletion->address);
            } else if (const auto* addition = std::get_if<AddOnion>(&action)) {
                queue_add_onion(service, *addition);
            } else if (const auto* taken = std::get_if<TakeIn>(&action)) {
                // handle_add_onion_event
                carry_out(service, service.machine.take_in(*taken, view_of(service)));
            } else if (const auto* withdrawal = std::get_if<WithdrawPublicKeys>(&action)) {
                withdraw_keys(withdrawal->address);
            } else if (const auto* made = std::get_if<RecordService>(&action)) {
                // Found by name, as the record's changes are: a removed tenant's is not.
                if (service.removed) continue;
                service.address = service.taken_in = made->address;
                service.key = made->key;
            } else if (const auto* move = std::get_if<MoveService>(&action)) {
                publish(service, move->address, move->wanted.ed25519_key);
            } else if (std::holds_alternative<Republish>(action)) {
                // retry_when_due publishes as a login would: a new service, for a tenant that its manager has
                // authenticated and whose record publishes it.
                if (service.connected && !service.removed && service.port != 0) publish(service, "", "");
            } else if (const auto* served = std::get_if<Serve>(&action)) {
                // send_decl_f_srv_conf tells the manager where the daemon serves it; the users' keys move to it.
                const auto& at = served->served;
                if (served->declare)
                    service.declared = {served->address, {at.ed25519_key, at.virtual_port, at.ip_address, at.port}};
                load_public_keys(service);
                // Once the keys are queued, what the service supersedes goes (serve, handle_users_listed); before,
                // what an earlier run left waits for them.
                carry_out(service, service.machine.keys_moved(login_view_of(service), service.synchronised));
            } else if (const auto* withdrawn = std::get_if<Withdrawn>(&action)) {
                carry_out(service, service.machine.withdrawn(withdrawn->address, view_of(service)));
            } else if (const auto* forgotten = std::get_if<ForgetAddress>(&action)) {
                if (service.removed) continue;
                if (service.address == forgotten->address) service.address.clear();
                if (service.taken_in == forgotten->address) service.taken_in.clear();
            }
        }
    }

    /// retry_when_due, for the pauses that are over.
    void retry_due_deletions() {
        for (auto& service : services_) carry_out(*service, service->machine.retry_due(now, view_of(*service)));
    }

    bool retries_pending() const {
        return std::ranges::any_of(services_,
                                   [](const auto& service) { return service->machine.next_retry().has_value(); });
    }

    /// A disconnection's, a deactivation's or a removal's, through the tenant's handle: the record names the address
    /// until the daemon has deleted it.
    void withdraw_service(Service& service) { carry_out(service, service.machine.withdraw(view_by_handle(service))); }

    // What the tenants' records want the daemon to hold, and the faults of a daemon that holds something else.

    static const std::string* find_value(const std::map<std::string, std::string>& map, const std::string& key) {
        const auto found = map.find(key);
        return found == map.end() ? nullptr : &found->second;
    }

    const User* user_named(const std::string& name) const {
        const auto user = std::ranges::find(users_, name, &User::name);
        return user == users_.end() ? nullptr : &*user;
    }

    /// The connected service tenant whose record names the address.
    const Service* service_at(const std::string& onion) const {
        for (const auto& service : services_) {
            if (service->connected && !service->removed && service->address == onion) return service.get();
        }
        return nullptr;
    }

    /// Whether the records want the key under that name, whatever its value.
    bool wants_private_key(const model::Owner& owner) const {
        const auto* user = user_named(owner.user);
        return owner.organisation == organisation && user && user->connected && user->keys.contains(owner.onion);
    }
    bool wants_public_key(const model::Owner& owner) const {
        const auto* service = service_at(owner.onion);
        return owner.organisation == organisation && service && service->authorised.contains(owner.user);
    }
    /// A tenant that waits for its manager's list: the agent has not heard yet what its records say of the key.
    bool awaits_list_of_private_key(const model::Owner& owner) const {
        const auto* user = user_named(owner.user);
        return user && user->connected && !user->synchronised;
    }
    bool awaits_list_of_public_key(const model::Owner& owner) const {
        const auto* service = service_at(owner.onion);
        return service && !service->synchronised;
    }
    /// The tenant, kicked out and not removed, whose record names the address: the agent keeps serving it.
    const Service* kicked_out_at(const std::string& onion) const {
        for (const auto& service : services_) {
            if (service->kicked_out && !service->removed && service->address == onion) return service.get();
        }
        return nullptr;
    }
    /// A service that the earlier process published for a tenant whose record still names it and publishes it: a new
    /// process's login keeps it until the tenant's new one exists, or a pause shows the tenant not started.
    const Service* left_for_start_at(const std::string& onion) const {
        for (const auto& service : services_) {
            if (!service->connected && !service->removed && service->port != 0 && service->address == onion &&
                std::ranges::find(service->adopted, onion) != service->adopted.end() && service->machine.next_retry())
                return service.get();
        }
        return nullptr;
    }
    /// A service that the earlier process published for a tenant that has taken in a new one since, but whose list has
    /// not come: it keeps the keys that the earlier process loaded until the list brings them to the new one.
    const Service* spared_for_list_at(const std::string& onion) const {
        for (const auto& service : services_) {
            if (service->connected && !service->synchronised && !service->removed && service->address != onion &&
                std::ranges::find(service->adopted, onion) != service->adopted.end())
                return service.get();
        }
        return nullptr;
    }
    bool wants_service(const std::string& id) const {
        const auto* service = service_at(id + ".onion");
        return (service && service->port != 0) || left_for_start_at(id + ".onion") || spared_for_list_at(id + ".onion");
    }

    /// The services whose public keys the agent has had withdrawn.
    std::set<std::string> publicly_withdrawn;

    /// A key that the daemon holds and that the records say it should not: of a user who is disconnected, removed or
    /// was never there, or that her records no longer hold; or a public key for a service that nobody serves, or of a
    /// user that the service no longer lets in. A tenant that waits for its manager's list is left to it.
    std::string unwanted_keys() const {
        std::string faults;
        for (const auto& [owner, held] : daemon.private_keys) {
            const auto* user = user_named(owner.user);
            if (awaits_list_of_private_key(owner)) continue;
            if (is_left_out("private_keys_of_withdrawn_services") && publicly_withdrawn.contains(owner.onion)) continue;
            const auto* wanted = user && user->connected ? find_value(user->keys, owner.onion) : nullptr;
            if (!wanted || *wanted != held.key) {
                faults += fmt::format("the daemon holds {}'s private key {} for {}; ", owner.user, held.key,
                                      owner.onion.substr(0, 6));
            }
        }
        for (const auto& [owner, held] : daemon.public_keys) {
            if (awaits_list_of_public_key(owner) || spared_for_list_at(owner.onion)) continue;
            const auto* service = service_at(owner.onion);
            const auto* wanted = service ? find_value(service->authorised, owner.user) : nullptr;
            if (!wanted || *wanted != held.key) {
                faults += fmt::format("the daemon holds {}'s public key {} for {}; ", owner.user, held.key,
                                      owner.onion.substr(0, 6));
            }
        }
        return faults;
    }

    /// The keys that settled tenants' records want and the daemon lacks.
    std::string missing_keys() const {
        std::string faults;
        for (const auto& user : users_) {
            if (!user.connected || !user.synchronised) continue;
            for (const auto& [onion, key] : user.keys) {
                const auto held = daemon.private_keys.find({onion, std::string{organisation}, user.name});
                if (held == daemon.private_keys.end() || held->second.key != key)
                    faults += fmt::format("the daemon lacks {}'s private key {}; ", user.name, key);
            }
        }
        for (const auto& service : services_) {
            if (!service->connected || !service->synchronised || service->address.empty()) continue;
            for (const auto& [user, key] : service->authorised) {
                const auto held = daemon.public_keys.find({service->address, std::string{organisation}, user});
                if (held == daemon.public_keys.end() || held->second.key != key)
                    faults += fmt::format("the daemon lacks {}'s public key {}; ", user, key);
            }
        }
        return faults;
    }

    /// Services that no connected, published tenant names.
    std::string unwanted_services() const {
        std::string faults;
        for (const auto& [id, held] : daemon.services) {
            if (is_left_out("null_target") && held.port == 0) continue;
            if (!wants_service(id) && !kicked_out_at(id + ".onion"))
                faults += fmt::format("{} ({},{}:{}) is held for nobody; ", id.substr(0, 6), held.front_port, held.host,
                                      held.port);
        }
        return faults;
    }

    /// Each connected published tenant has one service, at the address and ports that its manager was told, which
    /// are those of its record.
    std::string missing_services() const {
        std::string faults;
        for (const auto& service : services_) {
            if (!service->connected || service->port == 0) continue;
            if (!service->declared) {
                faults += fmt::format("{} was never declared to its manager; ", service->name);
                continue;
            }
            const auto& [address, served] = *service->declared;
            const auto held = daemon.services.find(address.substr(0, address.size() - 6));
            if (held == daemon.services.end()) {
                faults += fmt::format("{} holds no service at its declared address; ", service->name);
            } else if (held->second.front_port != served.front_port || held->second.host != served.host ||
                       held->second.port != served.port) {
                faults += fmt::format("{} is served at other ports than its manager was told; ", service->name);
            } else if (served.front_port != service->virtual_port || served.host != service->ip ||
                       served.port != service->port) {
                faults += fmt::format("{} is served at other ports than its record's; ", service->name);
            }
        }
        return faults;
    }

    std::string setting_faults() const {
        std::string faults;
        if (daemon.authentication != audit) faults += "the audit is wrong; ";
        const auto* held_proxy = find_value(daemon.options, "HTTPSProxy");
        if (proxy && (!held_proxy || *held_proxy != *proxy)) faults += "the proxy is wrong; ";
        if (!daemon.gateway) faults += "the gateway is off; ";
        return faults;
    }

    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>{0, count - 1}(random_); }

    void push(std::string text) { push_command({std::move(text), {}}); }

    void push_command(CurrentCommand command, bool is_login_count = false) {
        note("  queued {}", command.raw_command);
        const auto text = command.raw_command;
        if (command.raw_command.starts_with("DEL_ZOLVANE_PUB_KEY_ONION "))
            publicly_withdrawn.insert(command.raw_command.substr(26));
        for (const auto& gave_way :
             queue.push_back(std::move(command), is_login_count ? Origin::login_count : Origin::change)) {
            note("  gave way: {}", gave_way.raw_command);
            change_withdrawals.erase(gave_way.raw_command);
            run_dropped(gave_way);
        }
        constexpr std::string_view withdrawals[] = {"CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG ",
                                                    "DEL_ZOLVANE_PUB_KEY ", "DEL_ZOLVANE_PUB_KEY_ONION ", "DEL_ONION "};
        if (in_change_ && std::ranges::any_of(withdrawals, [&](auto word) { return text.starts_with(word); }))
            change_withdrawals.insert(text);
        // A command for each thing that the state holds or withdraws again, the settings, and for each service that the
        // ledgers say the daemon may hold its publication, its deletion and the withdrawal of its keys.
        const auto bound = 2 * (queue.state().size() + services_held()) + 16;
        if (queue.size() > bound) over_bound = std::max(over_bound, queue.size() - bound);
        most_queued = std::max(most_queued, queue.size());
    }

    std::size_t over_bound = 0;

    /// The onion services that the tenants' ledgers say the daemon may hold.
    std::size_t services_held() const {
        std::size_t held = 0;
        for (const auto& service : services_) held += service->machine.ledger().may_hold().size();
        return held;
    }
    bool in_change_ = false;
    /// What the connection does while the login's pass runs, between its publications and its retried deletions.
    std::function<void()> amid_login_pass;

private:
    static ReplyCallback reply(std::function<void(std::string)> handle) {
        return ModelReply{std::make_shared<std::function<void(std::string)>>(std::move(handle))};
    }
    static std::function<Task<>()> dropped(std::function<void()> handle) {
        return ModelDropped{std::make_shared<std::function<void()>>(std::move(handle))};
    }

    std::int64_t draw() { return *draw_positive_sync_flag(); }

    std::mt19937_64& random_;
    std::vector<std::unique_ptr<Service>> services_;
    std::vector<User> users_;
    int keys_made_ = 0;
    int services_named_ = 0;
    /// How many ports an edit draws from.
    std::size_t spread_ = 50;
};

/// The connection to the daemon, as the commands connection drives the queue.
class ModelRun {
public:
    /// Half of the seeds have a daemon that answers everything, late or lost with its connection, but never refuses and
    /// never stays silent: each time such a daemon has answered all that was queued, it holds nothing that the records
    /// do not want.
    explicit ModelRun(std::uint64_t seed) : random_(seed), agent_(random_), answers_all_(seed % 2 == 0) {
        agent_.amid_login_pass = [this] { answer_amid_login_pass(); };
    }

    const std::vector<std::string>& trace() const { return agent_.trace; }

    std::string outcome() {
        for (int step = 0; step < 120; ++step) {
            if (agent_.pick(3) == 0) {
                agent_.change();
                if (std::exchange(agent_.restarted, false)) agent_restarted();
            } else {
                act();
            }
            watch_withdrawals();
        }
        settle();
        if (auto found = faults(); !found.empty()) return found;
        return restart_once_settled();
    }

private:
    enum class Reply : std::uint8_t { now, held, never };

    void act() {
        if (pending_save_ && agent_.pick(3) == 0) end_save(agent_.pick(6) != 0);
        // The agent's process killed between any two of its steps: amid a save, a command on the wire, an answer.
        if (!is_left_out("disk") && agent_.pick(60) == 0) {
            agent_.restart();
            agent_restarted();
        }
        switch (agent_.pick(12)) {
            case 0: login(); break;
            case 1: cut(); break;
            // Short steps, so that the quiet times and the pauses are lived through, and long ones past them.
            case 2: now_ += std::chrono::seconds{1 + agent_.pick(40)}; break;
            case 3: now_ += std::chrono::minutes{agent_.pick(90)}; break;
            case 4:
                if (held_) deliver();
                break;
            case 5:
                if (agent_.pick(8) == 0) restart_daemon();
                break;
            case 6: restate_when_due(); break;
            default: write(); break;
        }
        agent_.now = now_;
        agent_.retry_due_deletions();
        reconcile_when_due();
        agent_.keep_onions_on_disk();
        watch_deadline();
    }

    void login() {
        if (logged_in_) return;
        agent_.note("login");
        logged_in_ = true;
        // A command whose answers were all lost is taken for one the daemon leaves unanswered: its copies wait.
        auto done = agent_.queue.on_login(now_, fmt::format("run{}", agent_.daemon.run));
        watch_held();
        if (done.unanswered) some_were_unanswered_ = true;
        for (const auto& gave_way : done.gave_way) run_dropped(gave_way);
        if (done.unanswered) run_dropped(*done.unanswered);
        if (done.rewritten) run_dropped({.on_dropped = done.rewritten});
        agent_.login_pass();
    }

    /// At a login, with nothing on the wire, what the agent counts as held names every key that the daemon holds, or
    /// says that any key of the kind may be held: a new process's too, from its predecessor's record. A key that it
    /// does not count is withdrawn only by a pass of the whole network, which a login makes only while every tenant of
    /// the kind has its list.
    void watch_held() {
        const auto& held = agent_.queue.held();
        const auto& unknown = agent_.queue.unconfirmed();
        const auto watch = [&](const auto& keys, const auto& counted, bool any, std::string_view kind) {
            for (const auto& [owner, key] : keys) {
                if (any || counted.contains(KeyName{owner.onion, owner.organisation, owner.user})) continue;
                if (uncounted_.empty()) {
                    uncounted_ = fmt::format("at a login, {}'s {} key for {} was not counted as held; ", owner.user,
                                             kind, owner.onion.substr(0, 6));
                }
            }
        };
        watch(agent_.daemon.private_keys, held.private_keys, unknown.any_private_key, "private");
        watch(agent_.daemon.public_keys, held.public_keys, unknown.any_public_key, "public");
    }

    /// The login's pass takes its time, and the daemon answers what was written meanwhile: a publication written again
    /// at the login and refused as a collision is deleted and made again, after the pass's own publications and before
    /// it asks again for refused deletions. Left out, it draws nothing, so that the seeds kept before it still do what
    /// they did.
    void answer_amid_login_pass() {
        if (is_left_out("answers_amid_login_pass") || agent_.pick(3) != 0) return;
        amid_pass_ = true;
        for (auto writes = 1 + agent_.pick(3); writes > 0 && logged_in_; --writes) write();
        amid_pass_ = false;
    }

    /// The deadline, or anything else that ends the TCP connection.
    void cut() {
        agent_.note("cut");
        logged_in_ = false;
        on_wire_ = false;
        front_taken_ = false;
        ++connection_;
        held_.reset();
        reader_ = {};
    }

    void restart_daemon() {
        agent_.note("daemon restart");
        cut();
        agent_.daemon.restart();
    }

    /// The old process's connection went with it, and its save, which may have replaced the record or not.
    void agent_restarted() {
        if (pending_save_) {
            if (agent_.pick(2) == 0) agent_.held_keys_file = to_text(*pending_record_);
            agent_.note("the save in progress {}",
                        agent_.held_keys_file == to_text(*pending_record_) ? "ended" : "lost");
        }
        pending_save_ = {};
        pending_record_.reset();
        writing_.reset();
        cut();
        agent_.restore_held_keys();
        answered_withdrawals_private_.clear();
        answered_withdrawals_public_.clear();
    }

    void watch_deadline() {
        if (on_wire_ && now_ - written_at_ >= 30s) cut();
    }

    static bool is_onion_command(std::string_view text) {
        return text.starts_with("ADD_ONION") || text.starts_with("DEL_ONION");
    }

    /// Whether the answer to the command may be lost: a new service's, a move's or a deletion's.
    bool may_lose_answer(const std::string& text) const {
        if (agent_.anew_publications.contains(text)) return !is_left_out("lost_new_service");
        return !is_onion_command(text) || !is_left_out("lost_onion_answers");
    }

    /// Any command's answer may be held back, lost with its connection or never given, a new service's too.
    Reply choose_reply(const std::string& text) {
        if (behaving_) return Reply::now;
        if (silent_forms_.contains(form_of(text))) return Reply::never;
        const auto draw = agent_.pick(20);
        if (!may_lose_answer(text)) return Reply::now;
        switch (draw) {
            case 0:
                if (answers_all_) return Reply::held;
                silent_forms_.insert(form_of(text));
                return Reply::never;
            case 1:
            case 2: return Reply::held;
            default: return Reply::now;
        }
    }

    /// Every code that a daemon refuses with, to every word; but a deletion is answered 552 only when the daemon has
    /// no such service, as that answer says.
    std::optional<std::string> refusal(const std::string& text) {
        if (behaving_ || answers_all_ || agent_.pick(12) != 0) return std::nullopt;
        constexpr int codes[] = {510, 512, 513, 550, 551, 552, 553};
        auto code = codes[agent_.pick(std::size(codes))];
        const std::string_view kind = text.starts_with("DEL_ONION ") ? "deletion_refusals"
                                      : is_onion_command(text)       ? "onion_refusals"
                                                                     : "key_refusals";
        if (is_left_out(kind)) return std::nullopt;
        if (code == 552 && text.starts_with("DEL_ONION ") && agent_.daemon.services.contains(text.substr(10)))
            code = 551;
        return model::Daemon::refuse(code);
    }

    /// write_front_if_due, by the agent's own order of its steps.
    void write() {
        if (writing_) return;
        writing_.emplace(write_front(ModelSteps{this, connection_}));
        if (writing_->done()) writing_.reset();
    }

    /// The steps of `write_front` on the model's connection, disk and daemon.
    struct ModelSteps {
        using Done = Step<>;
        ModelRun* run;
        /// The connection on which the front is to be written.
        int connection;

        Step<ClaimedFront> claim() const { co_return run->claim(connection); }
        Step<> drop(std::vector<CurrentCommand> quiet) const {
            run->drop_quiet(std::move(quiet));
            co_return;
        }
        Step<bool> save(const ClaimedFront& claimed) const { co_return co_await run->save(*claimed.record); }
        Step<bool> settle(const ClaimedFront& claimed, bool saved) const {
            co_return run->settle_record(claimed, saved, connection);
        }
        Step<> send(ClaimedFront claimed) const {
            run->send(*claimed.command);
            co_return;
        }
    };

    ClaimedFront claim(int connection) {
        ClaimedFront claimed;
        if (!logged_in_ || on_wire_ || front_taken_ || connection != connection_) return claimed;
        claimed.quiet = agent_.queue.drop_quiet_front(now_);
        if (agent_.queue.empty()) return claimed;
        front_taken_ = true;
        agent_.queue.claim_front();
        claimed.record = agent_.queue.record_due_before_front();
        claimed.command = agent_.queue.front().raw_command;
        claimed.sequence = agent_.queue.front().sequence;
        return claimed;
    }

    void drop_quiet(std::vector<CurrentCommand> quiet) {
        for (const auto& dropped : quiet) {
            agent_.note("quiet {}", dropped.raw_command);
            const bool awaited = dropped.raw_command.starts_with("DEL_ONION ") && is_left_out("quiet_onion_deletions");
            if (agent_.change_withdrawals.contains(dropped.raw_command) && !awaited && quiet_time_.empty())
                quiet_time_ =
                    fmt::format("{}, which a change asked for, waited out a quiet time; ", dropped.raw_command);
            run_dropped(dropped);
        }
    }

    /// The disk refuses a save now and then, or keeps it waiting until a later step, or the agent's end.
    struct SaveEnds {
        ModelRun* run;
        bool await_ready() const { return !run->pending_record_; }
        void await_suspend(std::coroutine_handle<> awaiting) const { run->pending_save_ = awaiting; }
        bool await_resume() const { return run->save_ended_well_; }
    };

    SaveEnds save(const HeldRecord& record) {
        pending_record_ = record;
        if (behaving_ || is_left_out("disk") || agent_.pick(4) != 0) {
            end_save(behaving_ || is_left_out("disk") || agent_.pick(6) != 0);
        } else {
            agent_.note("the save of the held keys' record waits");
        }
        return SaveEnds{this};
    }

    /// save_held_record's end: the queue hears of a record once it is on disk.
    void end_save(bool well) {
        agent_.note("the save of the held keys' record {}", well ? "ended" : "failed");
        save_ended_well_ = well;
        if (well) {
            agent_.held_keys_file = to_text(*pending_record_);
            agent_.queue.note_record_saved(*pending_record_);
        }
        pending_record_.reset();
        if (const auto awaiting = std::exchange(pending_save_, {})) {
            awaiting.resume();
            if (writing_ && writing_->done()) writing_.reset();
        }
    }

    /// settle_record: whether the front is still to go, on the connection that claimed it.
    bool settle_record(const ClaimedFront& claimed, bool saved, int connection) {
        const bool still_claimed = front_taken_ && connection == connection_ && !agent_.queue.empty() &&
                                   agent_.queue.front().sequence == claimed.sequence;
        if (saved) return still_claimed;
        const auto held_back = agent_.queue.hold_back_front(claimed.sequence, now_);
        if (!held_back) return false;
        agent_.note("held back {}", held_back->raw_command);
        front_taken_ = false;
        run_dropped(*held_back);
        return false;
    }

    void send(const std::string& front) {
        // Sometimes the connection goes before the bytes do.
        if (!behaving_ && agent_.pick(30) == 0) return cut();
        agent_.queue.note_front_written();
        // Or right after them: the daemon may have read them, or not.
        if (!behaving_ && agent_.pick(30) == 0) {
            const bool read = agent_.pick(2) == 0;
            if (read && may_lose_answer(front)) execute(front);
            return cut();
        }
        on_wire_ = true;
        front_taken_ = false;
        written_at_ = now_;
        const auto how = choose_reply(front);
        agent_.note("wrote {} ({})", front, std::to_underlying(how));
        if (how == Reply::never) return;
        held_ = execute(front);
        if (how == Reply::now) deliver();
    }

    /// What the daemon answers to a command that it has read, with now and then a line that adds nothing.
    std::string execute(const std::string& text) {
        if (auto refused = refusal(text)) return *refused;
        watch_withdrawals();
        auto reply = agent_.daemon.execute(text);
        if (!reply.starts_with("250")) return reply;
        watch_readditions(text);
        note_withdrawals();
        // A reply may have lines before its last, which share its code.
        if (!behaving_ && agent_.pick(10) == 0) reply.insert(0, "250-note=nothing\r\n");
        return reply;
    }

    /// The lines of the answer come one by one, as the connection reads them; a line that comes while nothing is on
    /// the wire answers nothing, and the connection drops it.
    void deliver() {
        const auto reply = *held_;
        held_.reset();
        std::optional<std::string> whole;
        for (std::size_t start = 0; start < reply.size();) {
            const auto end = reply.find('\n', start) + 1;
            whole = reader_.add(std::string_view{reply}.substr(start, end - start));
            start = end;
        }
        if (!whole) return;
        on_wire_ = false;
        const auto answered = agent_.queue.pop_front(*whole, now_);
        agent_.change_withdrawals.erase(answered.raw_command);
        agent_.note("answered {}: {}", answered.raw_command, trim_end(*whole));
        run_reply(answered, *whole);
        watch_withdrawals();
        // Not amid a login's pass, whose rest may be what withdraws it.
        if (answers_all_ && !some_were_unanswered_ && !amid_pass_ && agent_.queue.empty() && midway_.empty()) {
            auto found = agent_.unwanted_keys() + agent_.unwanted_services() + agent_.missing_services();
            if (!found.empty()) midway_ = "once all was answered: " + found;
        }
    }

    /// The keys that a withdrawal carried out took out of the daemon while the records did not want them, with the
    /// commands queued then: those were asked for before, and a later command withdraws what they add again.
    void note_withdrawals() {
        std::set<std::string> queued;
        for (const auto& entry : agent_.queue) queued.insert(entry.raw_command);
        // Not a key of a tenant that waits for its manager's list, whose records the agent has not heard yet.
        for (const auto& owner : agent_.daemon.last_withdrawn_private()) {
            if (!agent_.wants_private_key(owner) && !agent_.awaits_list_of_private_key(owner))
                answered_withdrawals_private_[owner] = queued;
        }
        for (const auto& owner : agent_.daemon.last_withdrawn_public()) {
            if (!agent_.wants_public_key(owner) && !agent_.awaits_list_of_public_key(owner))
                answered_withdrawals_public_[owner] = queued;
        }
    }

    /// In quiet times too: what a withdrawal carried out took out stays out while the records do not want it. Each
    /// command is looked at as the daemon carries it out.
    void watch_readditions(const std::string& text) {
        const auto parts = split(text, " ");
        const bool adds_private = parts[0] == "ADD_ZOLVANE_PRIV_KEY";
        if ((!adds_private && parts[0] != "ADD_ZOLVANE_PUB_KEY") || parts.size() < 4) return;
        auto& withdrawn = adds_private ? answered_withdrawals_private_ : answered_withdrawals_public_;
        const model::Owner owner{std::string{parts[1]}, std::string{parts[2]}, std::string{parts[3]}};
        const auto found = withdrawn.find(owner);
        if (found == withdrawn.end()) return;
        const bool asked_before = found->second.contains(text);
        withdrawn.erase(found);
        if (asked_before || !quiet_time_.empty()) return;
        quiet_time_ = fmt::format("{}'s {} key for {} was loaded again after its withdrawal was carried out; ",
                                  owner.user, adds_private ? "private" : "public", owner.onion.substr(0, 6));
    }

    /// Forgets the withdrawals of what the records want again.
    void watch_withdrawals() {
        std::erase_if(answered_withdrawals_private_,
                      [&](const auto& withdrawn) { return agent_.wants_private_key(withdrawn.first); });
        std::erase_if(answered_withdrawals_public_,
                      [&](const auto& withdrawn) { return agent_.wants_public_key(withdrawn.first); });
    }

    /// The daemon answers everything from now on; past every quiet time, a last login tells it all again.
    void settle() {
        behaving_ = true;
        if (pending_save_) end_save(true);
        if (held_) deliver();
        wait_without_a_login();
        cut();
        now_ += 2h;
        login();
        answer_all();
        // What the login found unanswered is tried again after its quiet time.
        now_ += CommandQueue::later_quiet;
        restate_when_due();
        answer_all();
        // Refused deletions are asked for again after their pauses, and now answered.
        for (int turns = 0; agent_.retries_pending() && turns < 100; ++turns) {
            now_ += 5min;
            agent_.now = now_;
            agent_.retry_due_deletions();
            reconcile_when_due();
            answer_all();
        }
    }

    /// Then the agent's process is killed, and the next one reads its record, or fails to, or finds it damaged: its
    /// first login counts what the daemon holds (`watch_held`), and once all is answered the daemon holds no key that
    /// the records do not want, though the tenants have not connected again yet.
    std::string restart_once_settled() {
        if (is_left_out("agent_restart") || is_left_out("disk")) return {};
        agent_.restart();
        agent_restarted();
        login();
        answer_all();
        const auto found = uncounted_ + agent_.unwanted_keys();
        if (found.empty()) return {};
        return fmt::format("after a restart once all was settled: {}the daemon holds [{}]", found,
                           describe(agent_.daemon));
    }

    /// On a connection that stays, and with no login: what was refused is asked for again after its pause, and what
    /// waits out a quiet time after it. Then nothing may be held that the records do not want.
    void wait_without_a_login() {
        // A command whose answer never comes ends the connection at its deadline.
        if (!logged_in_ || on_wire_) return;
        answer_all();
        for (int turns = 0; turns < 30; ++turns) {
            now_ += 5min;
            agent_.now = now_;
            agent_.retry_due_deletions();
            reconcile_when_due();
            restate_when_due();
            answer_all();
        }
        const auto found = agent_.unwanted_keys() + agent_.unwanted_services();
        if (!found.empty()) unrepaired_ = "with no login, after every pause and quiet time: " + found;
    }

    void answer_all() {
        for (int turns = 0; !agent_.queue.empty() && turns < 100'000; ++turns) {
            write();
            watch_withdrawals();
        }
    }

    /// As the commands connection looks now and then.
    void reconcile_when_due() {
        if (logged_in_) agent_.reconcile_if_due();
    }

    void restate_when_due() {
        if (!logged_in_ || !agent_.queue.take_due_restatement(now_)) return;
        agent_.note("restatement");
        agent_.login_pass();
    }

    std::string faults() {
        std::string faults;
        if (!agent_.queue.empty()) faults += "the queue is not empty; ";
        faults += agent_.unwanted_keys() + agent_.missing_keys() + agent_.setting_faults();
        faults += agent_.unwanted_services() + agent_.missing_services();
        if (!faults.empty()) faults.insert(0, "at the end: ");
        faults.insert(0, midway_ + quiet_time_ + unrepaired_ + uncounted_);
        if (agent_.over_bound > 0)
            faults += fmt::format("the queue held {} commands past its bound; ", agent_.over_bound);
        if (!faults.empty()) faults += fmt::format("the daemon holds [{}]", describe(agent_.daemon));
        return faults;
    }

    std::mt19937_64 random_;
    Agent agent_;
    Instant now_{};
    /// The front command on its way to the wire, stopped while its record's save waits.
    std::optional<Step<>> writing_;
    std::coroutine_handle<> pending_save_;
    std::optional<HeldRecord> pending_record_;
    bool save_ended_well_ = false;
    /// The front is claimed for writing on this connection, and has not gone out yet.
    bool front_taken_ = false;
    /// Counts the TCP connections.
    int connection_ = 0;
    bool logged_in_ = false;
    bool on_wire_ = false;
    bool behaving_ = false;
    /// Answers come amid a login's pass.
    bool amid_pass_ = false;
    Instant written_at_{};
    std::optional<std::string> held_;
    ReplyReader reader_;
    std::set<std::string> silent_forms_;
    bool answers_all_;
    std::map<model::Owner, std::set<std::string>> answered_withdrawals_private_;
    std::map<model::Owner, std::set<std::string>> answered_withdrawals_public_;
    std::string midway_;
    std::string quiet_time_;
    std::string unrepaired_;
    std::string uncounted_;
    /// A command has gone unanswered on two connections, its bytes unread: the daemon has not answered everything.
    bool some_were_unanswered_ = false;
};

/// Runs the seeds, and names the first of those that fail; MODEL_TRACE=1 prints what happened in each.
void run_seeds(const std::vector<std::uint64_t>& seeds) {
    std::size_t failures = 0;
    for (const auto seed : seeds) {
        ModelRun run{seed};
        const auto faults = run.outcome();
        // A seed replayed alone is traced whatever its outcome.
        if (seeds.size() == 1 && std::getenv("MODEL_TRACE")) fmt::print("{}\n", fmt::join(run.trace(), "\n"));
        if (faults.empty()) continue;
        // MODEL_REPORT=1 names every failing seed, for a soak.
        if (std::getenv("MODEL_REPORT")) fmt::print("seed {}: {}\n", seed, faults);
        if (++failures > 5) continue;
        ADD_FAILURE() << "seed " << seed << ": " << faults;
        if (seeds.size() > 1 && std::getenv("MODEL_TRACE")) fmt::print("{}\n", fmt::join(run.trace(), "\n"));
    }
    if (failures > 0) ADD_FAILURE() << failures << " of " << seeds.size() << " seeds failed";
}

/// MODEL_FRESH_SEEDS sets how many fresh seeds a run tries, for a longer soak.
std::uint64_t fresh_seed_count() {
    const char* count = std::getenv("MODEL_FRESH_SEEDS");
    return count ? std::stoull(count) : 1000;
}

TEST(DaemonModel, TheDaemonEndsHoldingWhatTheRecordsWant) {
    // The same thousand every run, and fresh ones.
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = 1; seed <= 1000; ++seed) seeds.push_back(seed);
    const auto fresh = std::random_device{}();
    for (std::uint64_t seed = 0; seed < fresh_seed_count(); ++seed)
        seeds.push_back((std::uint64_t{fresh} << 20) + seed);
    run_seeds(seeds);
}

TEST(DaemonModel, SeedsThatFoundFaults) {
    // Found by an earlier form of this model, whose daemon took the agent's own account of the words, and kept as
    // seeds that a daemon of its own words must pass too.
    // 125: an edit's publication with the service's key did not give way to the next one's, which the daemon then
    // refused as a collision, leaving the service at its old ports. 1006 and 1980: a daemon whose answers to one
    // command were lost twice has its copies wait, so the daemon differs from the state until the quiet time ends.
    // 3650374616482064 and 3650374616482550: a front taken for writing on a connection that was then lost no longer
    // gave way, so an earlier description of a service reached the daemon after its later one. 35, 41 and 88 found
    // faults of the model itself.
    // With the daemon's onion answers failing too: 35 and 441, a DEL_ONION left unanswered on two connections was
    // dropped and counted as done, so the service stayed in the daemon. 690, a move written again after its answer was
    // lost met the service that its first write had made, and the collision was taken for a refusal: the address was
    // counted as deleted and never deleted. 1366552907612681, an answer that waited for a later request that was never
    // answered stayed after the tenant's disconnection. 1876050779832456, the same collision for a publication with the
    // record's key after a withdrawal, which names no address to make again.
    // MODEL_SEED replays one seed alone.
    if (const char* seed = std::getenv("MODEL_SEED")) return run_seeds({std::stoull(seed)});
    // Each kept seed replays with what was left out of the seeds when it was found, so that what it does stays the
    // same as more is taken in.
    constexpr std::string_view all =
        "agent_restart,private_keys_of_withdrawn_services,rem_serv,key_refusals,shared_target,lost_new_service,"
        "lost_onion_answers,onion_refusals,deletion_refusals,null_target,quiet_onion_deletions,"
        "answers_amid_login_pass,kick_out,disk,unreadable_held_record";
    // A seed that takes in what still awaits its fix waits with it.
    const auto replay = [&](std::string_view left_out, const std::vector<std::uint64_t>& seeds) {
        for (const auto name : split(all, ",")) {
            if (!is_left_out_of(left_out, name) && is_left_out(name)) return;
        }
        left_out_here = fmt::format(",{},", left_out);
        run_seeds(seeds);
        left_out_here.reset();
    };
    const auto all_but = [&](std::initializer_list<std::string_view> taken_in) {
        std::string left_out;
        for (const auto name : split(all, ",")) {
            if (std::ranges::find(taken_in, name) == taken_in.end()) left_out += fmt::format("{},", name);
        }
        return left_out;
    };
    replay(all, {125, 1006, 1980, 3650374616482064, 3650374616482550, 35, 41, 88, 441, 690, 1366552907612681,
                 1876050779832456});
    // A public-key withdrawal gave way to a restatement's clear, which the daemon left unanswered; counted as done, the
    // withdrawn service's keys were never withdrawn again (2551788181998085). A DEL_ONION that gave way to a later one
    // of the same address went behind the move that needed it first, and the move was refused as a collision
    // (1060243286018503; its draws no longer lead there, and the queue's own test of what gives way shows it).
    replay(all, {2551788181998085});
    // A tenant's record forgot the address that its deactivation deleted, and kept its key; an edit made that address
    // again with it, and the next edit, with nothing to delete first, was refused as a collision, leaving the service
    // made by the first for nobody (1224645864869860, 3263107031903711, 3263107031904206).
    replay(all, {1224645864869860, 3263107031903711, 3263107031904206});
    replay(all, {1060243286018503});
    // Refusals of key commands: a denied user's public key whose withdrawal the daemon refused once stays in the daemon
    // until the next login (1637120823292525, 1637120823301205).
    replay(all_but({"key_refusals"}), {1637120823292525, 1637120823301205});
    // Restarts of the agent: a new process does not know what the last one had the daemon hold, so a service that a
    // removal or disconnection was still to delete, or a key still to withdraw, stays (33, 39, 66, 82).
    replay(all_but({"agent_restart"}), {33, 39, 66, 82});
    // A tenant deactivated and connected again, its record naming no final port, before a restarted agent's first
    // login: the login spared the address that its record still named, though nothing served it, so nobody deleted the
    // service (4033325666676711).
    replay(all_but({"agent_restart", "private_keys_of_withdrawn_services", "key_refusals", "shared_target",
                    "quiet_onion_deletions"}),
           {4033325666676711});
    // A service's public keys withdrawn, its users' private keys stay in the daemon: the agent counts them as dropped
    // and never withdraws them (88, 118, 119); a service taken from one user also takes every other user's public key
    // for it (1637120823277006).
    replay(all_but({"private_keys_of_withdrawn_services", "rem_serv"}), {88, 118, 119, 1637120823277006});
    // Two tenants with one target and front port: their first publications are one line, one gives way to the other,
    // and that tenant is never declared to its manager (479, 3990842915161264).
    replay(all_but({"shared_target"}), {479, 3990842915161264});
    // Answers to ADD_ONION NEW lost with their connection: the service is named nowhere but in the daemon, which keeps
    // it for nobody (12, 29, 32).
    replay(all_but({"lost_new_service"}), {12, 29, 32});
    // A new service's publication left unanswered on two connections (4263720976908990), or refused as a collision when
    // written again after its answer was lost (2622844272916513), for a tenant that had gone meanwhile: the daemon may
    // have made it, and nothing deleted it at the address that its key gives.
    replay(all_but({"lost_new_service", "private_keys_of_withdrawn_services", "key_refusals", "shared_target",
                    "quiet_onion_deletions"}),
           {4263720976908990});
    replay(all_but({"lost_new_service", "agent_restart", "null_target", "private_keys_of_withdrawn_services",
                    "key_refusals", "shared_target", "quiet_onion_deletions"}),
           {2622844272916513});
    // Moves and deletions whose answers are lost or refused: a move carried out, its answer lost, written again and
    // refused, is counted as not made, and its service stays for nobody (4466194076673338, 2455782999197903).
    replay(all_but({"lost_onion_answers", "onion_refusals", "deletion_refusals"}),
           {4466194076673338, 2455782999197903});
    // A DEL_ONION whose answer was lost, a move of the service queued after it and a second DEL_ONION after that: the
    // answer to the first, written again, counted as the second's, so the address was taken for deleted and left out of
    // the record on disk; the move then made it again, and the agent restarted before the second was written
    // (4077733119393592, 4077733119454338, 2052476722357966).
    replay("rem_serv,answers_amid_login_pass,kick_out,disk,unreadable_held_record",
           {4077733119393592, 4077733119454338, 2052476722357966});
    // Found once a deletion no longer gave way across the move that needed it: of two answers that waited for a later
    // request, the newer was deleted, and the refusal of that request then handed back neither, so the older stayed in
    // the daemon for nobody until the next login (1784530568659423, 3740431282241139).
    replay("rem_serv,answers_amid_login_pass,kick_out,disk,unreadable_held_record",
           {1784530568659423, 3740431282241139});
    // A publication whose answer was lost, refused when written again, and the login's next one refused too: what the
    // first write may have made stayed in the daemon for a tenant that served nothing until a later login
    // (2133737305299551, 4203558879730079).
    replay(all_but({"onion_refusals", "deletion_refusals", "lost_new_service", "agent_restart", "null_target",
                    "private_keys_of_withdrawn_services", "key_refusals", "shared_target", "quiet_onion_deletions"}),
           {2133737305299551, 4203558879730079});
    // A tenant deactivated while an answer was awaited is published again at 0.0.0.0:0 (27, 53, 185): found while the
    // model's deactivation wrote that null target into the record, which the agent's does not.
    replay(all_but({"null_target"}), {27, 53, 185});
    // A service taken from one user left the other users without their public keys for it (2029255257043215,
    // 2029255257054972, 2029255257056530, 2029255257099492).
    replay(all_but({"private_keys_of_withdrawn_services", "rem_serv", "key_refusals", "shared_target"}),
           {2029255257043215, 2029255257054972, 2029255257056530, 2029255257099492});
    // A move's deletion answered while the move that makes the address again was still to be answered, and the
    // deletion queued after the move by the tenant's disconnection lost with an agent restart: the answer was taken for
    // the last deletion's, so the address left the disk while the move made it again for nobody (3809981536335598).
    replay(all_but({"agent_restart", "private_keys_of_withdrawn_services", "key_refusals", "shared_target",
                    "lost_new_service", "null_target", "quiet_onion_deletions"}),
           {3809981536335598});
    // The same with a deletion refused: after a collision, the deletion of the address asked for again by a login
    // was queued after the publication that makes it once more, and the answer to the one before it was taken for its
    // own (1207391914884835).
    replay(all_but({"agent_restart", "private_keys_of_withdrawn_services", "key_refusals", "shared_target",
                    "lost_new_service", "null_target", "quiet_onion_deletions", "deletion_refusals"}),
           {1207391914884835});
    // A tenant's DEL_ONION waited out the quiet time of an earlier one of the same address left unanswered, keeping the
    // service for nobody meanwhile (3437363767295705, 4385665904022609).
    replay(all_but({"quiet_onion_deletions"}), {3437363767295705, 4385665904022609});
    // A publication written again at a login, refused as a collision amid the login's pass, deleted and made once
    // more: the pass's retry of refused deletions deleted the address again behind the remake, and so the service that
    // the tenant took in and declared (417, 744; with that retry as it was, about 1 seed in 600).
    replay("kick_out,disk,unreadable_held_record", {417, 744});
    // A fault of the model: a user that a service's records no longer let in, while the service waited for its
    // manager's list, lost her public key to a service taken from another user, and the difference loaded it again,
    // which the watch of withdrawals took for a key loaded again against the records (1668976572712623).
    replay("kick_out,disk,unreadable_held_record", {1668976572712623});
    // A service tenant kicked out by its manager, its service still served, then removed: found by name after the
    // removal took it out of the repository, it had no record, so its service was not deleted (1453722888571403,
    // 3934796807931856, 3481668785636530).
    replay("disk,unreadable_held_record", {1453722888571403, 3934796807931856, 3481668785636530});
    // A fault of the model: the answers were taken in at the time of the machine's clock, not the test's, so a
    // refusal's pause ended only once the test's clock passed the machine's, and a refused withdrawal of a public key
    // was not written again before the last login (4193284088940169).
    replay("disk,unreadable_held_record", {4193284088940169});
    // A service tenant kicked out by its manager kept its service's public keys in the daemon until a login withdrew
    // them, which it did only while the record named the address: once the record had forgotten it, the agent still
    // wanted them and every login loaded them again (259, 784).
    replay("disk,unreadable_held_record", {259, 784});
    // A held keys' record that could not be read once: a key went out with no record, the process was killed before
    // its network-wide clear was carried out, and the next one read the older record whole and trusted it (384).
    replay("", {384});
}

/// The model daemon's words, as a daemon carries them out: a refusal changes nothing, a service's public keys go
/// without its users' private keys, and the per-user clear names the organisation first.
TEST(DaemonModel, TheModelDaemonCarriesOutItsWords) {
    model::Daemon daemon;
    const auto run = [&](std::string_view line) { return daemon.execute(line); };
    EXPECT_EQ(run("ADD_ZOLVANE_PRIV_KEY a.onion org alice k1 5"), "250 OK\r\n");
    EXPECT_EQ(run("ADD_ZOLVANE_PRIV_KEY a.onion org bob k2 5"), "250 OK\r\n");
    EXPECT_EQ(run("ADD_ZOLVANE_PUB_KEY a.onion org alice P1 5"), "250 OK\r\n");
    EXPECT_EQ(run("DEL_ZOLVANE_PUB_KEY_ONION a.onion"), "250 OK\r\n");
    EXPECT_TRUE(daemon.public_keys.empty());
    EXPECT_EQ(daemon.private_keys.size(), 2);
    EXPECT_EQ(run("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG alice org 6"), "250 OK\r\n");
    EXPECT_EQ(daemon.private_keys.size(), 2);
    EXPECT_EQ(run("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org alice 6"), "250 OK\r\n");
    EXPECT_EQ(daemon.private_keys.size(), 1);
    EXPECT_EQ(daemon.last_withdrawn_private().size(), 1);
    for (const auto* bad : {"CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG 0", "ADD_ZOLVANE_PRIV_KEY a.onion org bob k2",
                            "ADD_ONION NEW:ED25519-V3 Flags=Detach Port=80,10.0.0.1", "DEL_ONION x.onion"}) {
        EXPECT_TRUE(run(bad).starts_with("512 ")) << bad;
    }
    EXPECT_EQ(daemon.private_keys.size(), 1);
    EXPECT_TRUE(run("ADD_ZOLVANE_FOO").starts_with("510 "));

    const auto made = run("ADD_ONION NEW:ED25519-V3 Flags=Detach Port=80,10.0.0.1:8080");
    ASSERT_TRUE(made.ends_with("250 OK\r\n")) << made;
    const auto key =
        made.substr(made.find("ED25519-V3:") + 11, made.find("\r\n250 OK") - made.find("ED25519-V3:") - 11);
    const auto id = model::Daemon::service_id_of(key);
    EXPECT_EQ(made.substr(0, 14 + id.size()), "250-ServiceID=" + id);
    EXPECT_TRUE(run("ADD_ONION ED25519-V3:" + key + " Flags=Detach Port=81,10.0.0.1:8081").starts_with("550 "));
    EXPECT_EQ(run("DEL_ONION " + id), "250 OK\r\n");
    EXPECT_TRUE(run("DEL_ONION " + id).starts_with("552 "));
    EXPECT_EQ(run("ADD_ONION ED25519-V3:" + key + " Flags=Detach Port=81,10.0.0.1:8081"),
              "250-ServiceID=" + id + "\r\n250 OK\r\n");
    EXPECT_EQ(daemon.services.at(id), (model::OnionService{key, 81, "10.0.0.1", 8081}));
}

/// The quiet time of a withdrawal left unanswered covers its restatements, not the withdrawals that later changes ask
/// for: those the daemon may carry out, and nothing else takes the withdrawn keys out of it.
TEST(DaemonModel, AWithdrawalThatAChangeAsksForIsWrittenInTheQuietTimeOfItsKind) {
    SyncFlags flags;
    CommandQueue queue{flags};
    model::Daemon daemon;
    Instant now{};
    const auto serve = [&](bool answers) {
        std::ignore = queue.drop_quiet_front(now);
        if (queue.empty()) return false;
        queue.claim_front();
        queue.note_front_written();
        if (!answers) return false;
        std::ignore = queue.pop_front(daemon.execute(queue.front().raw_command), now);
        return true;
    };
    const auto load = [&](std::string_view onion, std::string_view key) {
        const auto flag = *flags.draw();
        std::ignore = queue.push_back({fmt::format("ADD_ZOLVANE_PRIV_KEY {} org alice {} {}", onion, key, flag), {}});
        std::ignore =
            queue.push_back({fmt::format("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org alice {}", flag), {}});
    };

    std::ignore = queue.on_login(now, "run");
    load("on1", "k1");
    while (serve(true)) {
    }
    // Alice's disconnection withdraws her keys, and the daemon leaves that unanswered on two connections.
    std::ignore =
        queue.push_back({fmt::format("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org alice {}", *flags.draw()), {}});
    serve(false);
    std::ignore = queue.on_login(now, "run");
    serve(false);
    ASSERT_TRUE(queue.on_login(now, "run").unanswered);
    // The login's restatement waits for the quiet time; the daemon answers everything from now on.
    for (const auto& line : restate_private_keys(queue.state(), false))
        std::ignore = queue.push_back({line, {}}, Origin::restatement);
    while (!queue.empty()) serve(true);

    // Alice connects again, with a key for another service only.
    now += std::chrono::minutes{5};
    load("on2", "k2");
    while (!queue.empty()) serve(true);
    ASSERT_EQ(daemon.private_keys.size(), 1);
    EXPECT_EQ(daemon.private_keys.begin()->first.onion, "on2");
}

}  // namespace
}  // namespace user_agent::event_handler::control
