// A network's command queue and its daemon state against a model daemon, with no sockets and a clock of the test's.
//
// Each seed interleaves at random the changes that the agent's tenants make (keys granted and withdrawn, services
// edited, reconfigured, deactivated, connected, disconnected and removed, settings switched) with what the connection
// and the daemon do to the queue (logins, cut connections, answers held back or never given, refusals, lines that
// answer nothing, restarts). Then the daemon behaves, answers everything, and a last login tells it the state again.
// The daemon must then hold what the agent's state says, and what the tenants say; the queue must never have held more
// than its state accounts for.
//
// What the agent's callers do is written here after them: the publication of onion services and its ledger in
// `Publication`, the keys in `Tenants`, and the login's pass in `Agent::login_pass`.
#include <random>

#include "base/text.hpp"
#include "support/support.hpp"
#include "user_agent/event_handler/control/key_resynchronisation.hpp"
#include "zolvcore/network/protocol/control_commands/command_queue.hpp"
#include "zolvcore/network/protocol/control_commands/commands_helper.hpp"
#include "zolvcore/network/protocol/control_commands/onion_ledger.hpp"

namespace user_agent::event_handler::control {
namespace {

using namespace network::protocol::control_commands;
using namespace std::chrono_literals;

constexpr std::string_view organisation = "org";
constexpr std::string_view ok = "250 OK\r\n";

std::string describe(const DaemonState& state) {
    std::vector<std::string> items;
    for (const auto& [name, held] : state.private_keys) {
        items.push_back(
            fmt::format("priv {}/{}/{}={}", name.onion_address, name.organisation_id, name.username, held.key));
    }
    for (const auto& [name, held] : state.public_keys) {
        items.push_back(
            fmt::format("pub {}/{}/{}={}", name.onion_address, name.organisation_id, name.username, held.key));
    }
    for (const auto& [slot, value] : state.options) items.push_back(fmt::format("{}={}", slot, value));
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

/// A daemon that carries out what it is sent, as the agent's daemon does.
struct ModelDaemon {
    DaemonState state;
    /// Services made new whose answer was lost.
    std::set<std::string> unnamed;
    int made = 0;
    int run = 0;

    std::string execute(const std::string& text) {
        const auto effect = effect_of(text);
        if (const auto* added = std::get_if<AddService>(&effect)) {
            const auto key_part = split(text, " ")[1];
            const bool is_new = key_part == "NEW:ED25519-V3";
            const std::string key = is_new ? fmt::format("k{}r{}", ++made, run) : std::string{key_part.substr(11)};
            const std::string id = "id" + key;
            if (state.onion_services.contains(id)) return "550 Onion address collision\r\n";
            state.onion_services[id] = {added->virtual_port, added->host, added->port};
            const auto key_line = is_new ? fmt::format("250-PrivateKey=ED25519-V3:{}\r\n", key) : std::string{};
            return fmt::format("250-ServiceID={}\r\n{}{}", id, key_line, ok);
        }
        if (const auto* deleted = std::get_if<DeleteService>(&effect)) {
            if (state.onion_services.erase(deleted->service_id) == 0) return "552 Unknown Onion Service id\r\n";
            return std::string{ok};
        }
        state.apply(effect);
        return std::string{ok};
    }

    void restart() {
        state = {};
        ++run;
    }
};

struct Service {
    std::string name;
    bool connected = false;
    bool synchronised = false;
    bool removed = false;
    std::string address;  ///< With ".onion".
    std::string key;
    std::string ip = "10.0.0.1";
    /// Two tenants' services are two local services: their ports differ.
    std::uint16_t base = 8000;
    std::uint16_t port = 8080;
    std::uint16_t virtual_port = 80;
    std::map<std::string, std::string> authorised;  ///< User to public key.
    std::int64_t list_flag = 0;
    OnionLedger ledger;
};

struct User {
    std::string name;
    bool connected = false;
    bool synchronised = false;
    std::map<std::string, std::string> keys;  ///< Onion address to private key.
};

class Agent {
public:
    explicit Agent(std::mt19937_64& random) : random_(random) {
        for (int i = 0; i < 2; ++i) {
            const auto base = static_cast<std::uint16_t>(8000 + 1000 * i);
            services_.push_back(std::make_unique<Service>(Service{.name = fmt::format("s{}", i),
                                                                  .base = base,
                                                                  .port = static_cast<std::uint16_t>(base + 80),
                                                                  .list_flag = draw()}));
        }
        for (int i = 0; i < 3; ++i) users_.push_back(User{.name = fmt::format("u{}", i)});
    }

    CommandQueue queue;
    ModelDaemon daemon;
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
        auto& user = users_[pick(users_.size())];
        auto& service = *services_[pick(services_.size())];
        const auto what = pick(15);
        note("change {} {} {}", what, user.name, service.name);
        switch (what) {
            case 0: connect_user(user); break;
            case 1: disconnect_user(user); break;
            case 2:
            case 3: grant_private_key(user, service); break;
            case 4: withdraw_private_key(user); break;
            case 5: connect_service(service); break;
            case 6: disconnect_service(service); break;
            case 7: grant_public_key(service, user); break;
            case 8: revoke_public_key(service); break;
            case 9: edit_service(service); break;
            case 10: deactivate_service(service); break;
            case 11: remove_service(service); break;
            case 12: switch_audit(); break;
            case 13: set_proxy(); break;
            case 14: reconfigure_service(service); break;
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
        if (!user.connected) return;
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
        service.synchronised = false;
        // A deactivated service is declared nowhere until the manager gives it an endpoint again.
        if (service.port != 0) publish(service, "", "");
        if (pick(2) == 0) list_users_answered(service);
    }

    void list_users_answered(Service& service) {
        if (!service.connected) return;
        service.synchronised = true;
        service.list_flag = draw();
        load_public_keys(service);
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
        service.port = static_cast<std::uint16_t>(service.base + pick(50));
        service.virtual_port = static_cast<std::uint16_t>(80 + pick(50));
        service.ip = "10.0.0.1";
        // The record's address and key: the service moves, and keeps its address.
        if (service.connected) publish(service, service.address, service.key);
    }

    /// The manager's configuration with a new endpoint: before the first answer there is nothing to move, and the
    /// answer is compared with the record.
    void reconfigure_service(Service& service) {
        if (service.removed) return;
        service.port = static_cast<std::uint16_t>(service.base + pick(50));
        service.ip = "10.0.0.2";
        if (service.connected && !service.address.empty()) publish(service, service.address, service.key);
    }

    /// The manager's configuration that takes the service down: disconnected, and its service withdrawn.
    void deactivate_service(Service& service) {
        if (service.removed) return;
        service.ip = "0.0.0.0";
        service.port = 0;
        disconnect_service(service);
    }

    void disconnect_service(Service& service) {
        if (!service.connected) return;
        service.connected = false;
        service.synchronised = false;
        withdraw_service(service);
    }

    void remove_service(Service& service) {
        disconnect_service(service);
        service.removed = true;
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
        for (auto& service : services_) {
            if (!service->connected || service->port == 0) continue;
            publish(*service, "", "");
            list_users_answered(*service);
        }
        delete_refused_again();
        const bool users_synchronised =
            std::ranges::all_of(users_, [](const User& user) { return !user.connected || user.synchronised; });
        for (const auto& line : restate_private_keys(queue.state(), users_synchronised)) push(line);
        const bool services_synchronised = std::ranges::all_of(
            services_, [](const auto& service) { return !service->connected || service->synchronised; });
        for (const auto& line : restate_public_keys(queue.state(), services_synchronised)) push(line);
        for (auto& user : users_) {
            if (user.connected) list_info_answered(user);
        }
        push("ENABLE_ZOLVANE_GATEWAY");
        push(audit ? "ENABLE_ZOLVANE_AUTHENTICATION" : "DISABLE_ZOLVANE_AUTHENTICATION");
        push_command({"getinfo circuit-status", {}}, true);
    }

    // Publication and its ledger, as the agent decides them: update_hidden_service, the answers' handlers
    // (add_onion_reply, note_not_made, take_in, serve_the_record, the DEL_ONION answer and its paced retry) and the
    // withdrawal of a disconnected or deactivated tenant.

    /// What an ADD_ONION asked for.
    struct Sent {
        std::string key;
        std::uint16_t front_port = 0;
        std::string ip;
        std::uint16_t port = 0;
        bool restores = false;
        /// Made again after the daemon answered that it held the address already.
        bool after_collision = false;
    };

    /// A deletion refused, asked for again after its pause.
    struct Retry {
        Instant due;
        Service* service = nullptr;
        std::string address;
    };
    std::vector<Retry> retries;
    Instant now{};

    /// `key` empty for a new service: a connection's or a login's declaration sends none.
    void publish(Service& service, const std::string& onion_to_delete, const std::string& key) {
        if (!onion_to_delete.empty()) delete_onion(service, onion_to_delete);
        const auto request = queue_add_onion(service, {key, service.virtual_port, service.ip, service.port});
        if (!key.empty() && !onion_to_delete.empty()) service.ledger.note_remade(onion_to_delete, request);
    }

    std::uint64_t queue_add_onion(Service& service, Sent sent) {
        const auto request = service.ledger.next_request();
        const auto key = sent.key.empty() ? std::string{"NEW:ED25519-V3"} : "ED25519-V3:" + sent.key;
        const auto text =
            fmt::format("ADD_ONION {} Flags=Detach Port={},{}:{}", key, sent.front_port, sent.ip, sent.port);
        auto* tenant = &service;
        push_command(
            {text,
             reply([this, tenant, request, sent](const std::string& answer) { added(*tenant, request, sent, answer); }),
             dropped([this, tenant, request] { not_made(*tenant, request); }),
             {},
             dropped([tenant, request] { tenant->ledger.note_perhaps_made(request); })});
        return request;
    }

    void not_made(Service& service, std::uint64_t request) {
        const auto kept = service.ledger.note_refused(request);
        if (!kept) return;
        if (kept->to_make_again) {
            const auto& served = kept->service;
            const auto again = queue_add_onion(service, {served.key, served.front_port, served.ip, served.port, true});
            service.ledger.note_restoring(served.address, again);
            return;
        }
        take_in(service, kept->request, kept->service, kept->request == request, false);
    }

    void added(Service& service, std::uint64_t request, const Sent& sent, const std::string& answer) {
        const auto id = split_once(answer, "250-ServiceID=");
        const auto end = id ? split_once(id->second, "\r\n") : std::nullopt;
        if (!end) {
            // make_again_after_collision: the daemon holds the address, as this request made it or at its old ports.
            auto address = service.ledger.remade_by(request);
            if (!address && !sent.key.empty()) address = service.ledger.made_with(sent.key);
            if (answer.starts_with("550") && !sent.key.empty() && !sent.restores && !sent.after_collision && address &&
                service.ledger.is_perhaps_made(request)) {
                std::ignore = service.ledger.note_refused(request);
                service.ledger.note_kept(*address);
                delete_onion(service, *address);
                auto again = sent;
                again.after_collision = true;
                service.ledger.note_remade(*address, queue_add_onion(service, again));
                return;
            }
            return not_made(service, request);
        }
        const auto address = fmt::format("{}.onion", end->first);
        auto key = sent.key;
        if (const auto key_line = split_once(answer, "250-PrivateKey=ED25519-V3:")) {
            key = std::string{split_once(key_line->second, "\r\n")->first};
        }
        take_in(service, request, {address, key, sent.front_port, sent.ip, sent.port}, sent.restores, true);
    }

    /// handle_add_onion_event with take_in; `answered` for a service that the daemon made, else what a refusal keeps.
    void take_in(Service& service, std::uint64_t request, const MadeService& made, bool restored, bool answered) {
        const Verdict verdict = answered ? service.ledger.note_made(request, made) : Verdict::decides;
        if (service.removed || !service.connected) {
            delete_onion(service, made.address);
            for (const auto& superseded : service.ledger.superseded_by(made.address)) {
                withdraw_keys(superseded);
                delete_onion(service, superseded);
            }
            if (service.address == made.address) {
                service.address.clear();
                withdraw_keys(made.address);
            }
            return;
        }
        if (verdict == Verdict::outdated) {
            if (service.address != made.address) delete_onion(service, made.address);
            return;
        }
        if (verdict == Verdict::waits) return;
        const auto recorded = service.address;
        service.address = made.address;
        service.key = made.key;
        auto withdrawn = service.ledger.superseded_by(made.address);
        if (!recorded.empty() && recorded != made.address &&
            std::ranges::find(withdrawn, recorded) == withdrawn.end()) {
            withdrawn.push_back(recorded);
        }
        service.ledger.settle();
        for (const auto& address : withdrawn) {
            withdraw_keys(address);
            delete_onion(service, address);
        }
        // serve_the_record: moved while it was being made, it is made again where the record says.
        const MadeService wanted{made.address, made.key, service.virtual_port, service.ip, service.port};
        if (wanted != made && !restored) return publish(service, made.address, made.key);
        load_public_keys(service);
    }

    void delete_onion(Service& service, const std::string& address) {
        if (!service.ledger.holds(address)) return;
        auto* tenant = &service;
        push_command(
            {"DEL_ONION " + address.substr(0, address.size() - 6),
             reply([this, tenant, address](const std::string& answer) { deletion_answered(*tenant, address, answer); }),
             {},
             dropped([this, tenant, address] { deletion_unanswered(*tenant, address); })});
        service.ledger.note_deleted(address);
    }

    void deletion_answered(Service& service, const std::string& address, const std::string& answer) {
        if (answer.starts_with("250") || answer.starts_with("552")) {
            service.ledger.note_gone(address);
            // The record forgets a withdrawn address.
            if (!service.ledger.holds(address) && service.address == address && !service.connected) {
                service.address.clear();
            }
            return;
        }
        service.ledger.note_kept(address);
        pace_retry(service, address);
    }

    /// The daemon drops the service's public keys; the manager lists the address to no user from then on, and takes
    /// it from those who have it (REM_SERV), whose own passes withdraw their private keys for it.
    void withdraw_keys(const std::string& address) {
        push("DEL_ZOLVANE_PUB_KEY_ONION " + address);
        for (auto& user : users_) {
            if (user.keys.erase(address) && user.connected && user.synchronised) load_private_keys(user);
        }
    }

    /// del_onion_unanswered: as a refusal.
    void deletion_unanswered(Service& service, const std::string& address) {
        if (service.ledger.is_gone(address)) return;
        service.ledger.note_kept(address);
        pace_retry(service, address);
    }

    void pace_retry(Service& service, const std::string& address) {
        const auto refusals = service.ledger.wait_to_retry(address);
        if (!refusals) return;
        auto pause = Duration{5s};
        for (unsigned refusal = 1; refusal < *refusals && pause < 5min; ++refusal) pause *= 2;
        retries.push_back({now + std::min(pause, Duration{5min}), &service, address});
    }

    /// delete_again_later, for the pauses that are over.
    void retry_due_deletions() {
        auto due = std::move(retries);
        retries.clear();
        for (auto& retry : due) {
            if (retry.due > now) {
                retries.push_back(std::move(retry));
                continue;
            }
            auto& service = *retry.service;
            if (!service.ledger.end_retry_wait(retry.address) || retry.address == kept_address(service)) continue;
            delete_onion(service, retry.address);
        }
    }

    static std::string kept_address(const Service& service) {
        return service.connected && !service.removed ? service.address : std::string{};
    }

    /// delete_refused_onion_services, at a login.
    void delete_refused_again() {
        for (auto& service : services_) {
            for (const auto& address : service->ledger.refused_deletions()) {
                if (address != kept_address(*service)) delete_onion(*service, address);
            }
        }
    }

    /// A disconnection's, or a deactivation's: the record names the address until the daemon has deleted it.
    void withdraw_service(Service& service) {
        for (const auto& address : service.ledger.superseded_by(service.address)) {
            delete_onion(service, address);
            withdraw_keys(address);
        }
        if (service.address.empty()) return;
        const bool gone = service.ledger.is_gone(service.address);
        delete_onion(service, service.address);
        withdraw_keys(service.address);
        if (gone) service.address.clear();
    }
    // What the daemon should hold by the tenants' own records.

    /// The keys of connected tenants that still wait for their manager's list are left until it comes.
    DaemonState unsettled(DaemonState state) const {
        for (const auto& user : users_) {
            if (!user.connected || user.synchronised) continue;
            std::erase_if(state.private_keys, [&](const auto& key) { return key.first.username == user.name; });
        }
        for (const auto& service : services_) {
            if (!service->connected || service->synchronised) continue;
            std::erase_if(state.public_keys,
                          [&](const auto& key) { return key.first.onion_address == service->address; });
        }
        return state;
    }

    DaemonState expected() const {
        DaemonState state;
        for (const auto& user : users_) {
            if (!user.connected || !user.synchronised) continue;
            for (const auto& [onion, key] : user.keys) {
                state.private_keys[{onion, std::string{organisation}, user.name}] = {key};
            }
        }
        for (const auto& service : services_) {
            if (!service->connected || !service->synchronised || service->address.empty()) continue;
            for (const auto& [user, key] : service->authorised) {
                state.public_keys[{service->address, std::string{organisation}, user}] = {key};
            }
        }
        return state;
    }

    /// Connected services that are published hold one service each, their own, as they describe it.
    std::string published_faults() const {
        std::string faults;
        std::set<std::string> declared;
        for (const auto& service : services_) {
            if (!service->connected) continue;
            const auto id = service->address.substr(0, service->address.size() - 6);
            declared.insert(id);
            if (service->port == 0) continue;
            const auto held = daemon.state.onion_services.find(id);
            if (service->address.empty() || held == daemon.state.onion_services.end()) {
                faults += fmt::format("{} holds no service; ", service->name);
            } else if (held->second != HeldService{service->virtual_port, service->ip, service->port}) {
                faults += fmt::format("{} is served at other ports; ", service->name);
            }
        }
        for (const auto& [id, held] : daemon.state.onion_services) {
            if (!declared.contains(id) && !daemon.unnamed.contains(id))
                faults += fmt::format("{} is held for nobody; ", id);
        }
        return faults;
    }

    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>{0, count - 1}(random_); }

    void push(std::string text) { push_command({std::move(text), {}}); }

    void push_command(CurrentCommand command, bool is_login_count = false) {
        note("  queued {}", command.raw_command);
        for (const auto& gave_way : queue.push_back(std::move(command), is_login_count)) {
            note("  gave way: {}", gave_way.raw_command);
            run_dropped(gave_way);
        }
        // A command for each thing that the state holds or withdraws again, the settings, and for each service its
        // publication, its deletion and the withdrawal of its keys.
        const auto bound = 2 * queue.state().size() + 16;
        if (queue.size() > bound) over_bound = std::max(over_bound, queue.size() - bound);
        most_queued = std::max(most_queued, queue.size());
    }

    std::size_t over_bound = 0;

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
};

/// The connection to the daemon, as the commands connection drives the queue.
class ModelRun {
public:
    /// Half of the seeds have a daemon that answers everything, late or lost with its connection, but never refuses and
    /// never stays silent: each time such a daemon has answered all that was queued, it holds what the state says.
    explicit ModelRun(std::uint64_t seed) : random_(seed), agent_(random_), answers_all_(seed % 2 == 0) {}

    const std::vector<std::string>& trace() const { return agent_.trace; }

    std::string outcome() {
        for (int step = 0; step < 120; ++step) {
            if (agent_.pick(3) == 0) {
                agent_.change();
            } else {
                act();
            }
        }
        settle();
        return faults();
    }

private:
    enum class Reply : std::uint8_t { now, held, never };

    void act() {
        switch (agent_.pick(12)) {
            case 0: login(); break;
            case 1: cut(); break;
            case 2: now_ += std::chrono::seconds{1 + agent_.pick(40)}; break;
            case 3: now_ += std::chrono::minutes{agent_.pick(90)}; break;
            case 4:
                if (held_) deliver();
                break;
            case 5:
                if (agent_.pick(8) == 0) restart();
                break;
            case 6: restate_when_due(); break;
            default: write(); break;
        }
        agent_.now = now_;
        agent_.retry_due_deletions();
        watch_deadline();
    }

    void login() {
        if (logged_in_) return;
        agent_.note("login");
        logged_in_ = true;
        // A command whose answers were all lost is taken for one the daemon leaves unanswered: its copies wait.
        auto done = agent_.queue.on_login(now_, fmt::format("run{}", agent_.daemon.run));
        if (done.unanswered) some_were_quiet_ = true;
        for (const auto& gave_way : done.gave_way) run_dropped(gave_way);
        if (done.unanswered) run_dropped(*done.unanswered);
        if (done.rewritten) run_dropped({.on_dropped = done.rewritten});
        agent_.login_pass();
    }

    /// The deadline, or anything else that ends the TCP connection.
    void cut() {
        agent_.note("cut");
        logged_in_ = false;
        on_wire_ = false;
        // A new service whose answer is lost is named nowhere but in the daemon: nothing can delete it.
        if (held_ && held_->contains("250-PrivateKey=")) {
            const auto id = split_once(split_once(*held_, "250-ServiceID=")->second, "\r\n")->first;
            agent_.daemon.unnamed.insert(std::string{id});
        }
        held_.reset();
    }

    void restart() {
        agent_.note("restart");
        cut();
        agent_.daemon.restart();
    }

    void watch_deadline() {
        if (on_wire_ && !held_ && now_ - written_at_ >= 30s) cut();
        if (on_wire_ && held_ && now_ - written_at_ >= 30s) cut();
    }

    /// Whether the daemon's answers to onion services may be held back, lost with their connection, never given or
    /// refusals (551, 552, others), like any other command's. One case is left out of the checks, in `cut`: a new
    /// service whose answer is lost is known by its address to the daemon alone, which keeps it.
    static constexpr bool onion_answers_may_fail = true;

    static bool is_onion_command(std::string_view text) {
        return text.starts_with("ADD_ONION") || text.starts_with("DEL_ONION");
    }

    Reply choose_reply(const std::string& text) {
        if (behaving_ || (is_onion_command(text) && !onion_answers_may_fail)) return Reply::now;
        // A new service whose answer is lost is named nowhere: the daemon keeps it for good.
        const bool makes_a_new_service = text.starts_with("ADD_ONION NEW");
        if (silent_forms_.contains(form_of(text))) return Reply::never;
        switch (agent_.pick(20)) {
            case 0:
                if (answers_all_) return Reply::held;
                silent_forms_.insert(form_of(text));
                return Reply::never;
            case 1:
            case 2: return makes_a_new_service ? Reply::now : Reply::held;
            default: return Reply::now;
        }
    }

    std::optional<std::string> refusal(const std::string& text) {
        if (behaving_ || answers_all_ || agent_.pick(12) != 0) return std::nullopt;
        if (is_onion_command(text) && !onion_answers_may_fail) return std::nullopt;
        constexpr std::string_view refusals[] = {"551 Internal error\r\n", "552 Unrecognized entity\r\n",
                                                 "512 Syntax error\r\n"};
        // A daemon answers a deletion 552 only when it has no such service.
        if (text.starts_with("DEL_ONION")) return std::string{refusals[2 * agent_.pick(2)]};
        return std::string{refusals[agent_.pick(3)]};
    }

    void write() {
        if (!logged_in_ || on_wire_) return;
        for (const auto& dropped : agent_.queue.drop_quiet_front(now_)) {
            agent_.note("quiet {}", dropped.raw_command);
            run_dropped(dropped);
        }
        if (agent_.queue.empty()) return;
        agent_.queue.claim_front();
        const auto front = agent_.queue.front().raw_command;
        // Sometimes the connection goes before the bytes do.
        if (!behaving_ && agent_.pick(30) == 0) return cut();
        // Or right after them, before the daemon has read them.
        if (!behaving_ && agent_.pick(30) == 0 && (!is_onion_command(front) || onion_answers_may_fail)) {
            agent_.queue.note_front_written();
            return cut();
        }
        agent_.queue.note_front_written();
        on_wire_ = true;
        written_at_ = now_;
        const auto text = agent_.queue.front().raw_command;
        const auto how = choose_reply(text);
        agent_.note("wrote {} ({})", text, std::to_underlying(how));
        if (how == Reply::never) return;
        auto answer = refusal(text);
        if (!answer) answer = agent_.daemon.execute(text);
        held_ = *answer;
        if (how == Reply::now) deliver();
    }

    void deliver() {
        const auto reply = *held_;
        held_.reset();
        on_wire_ = false;
        const auto answered = agent_.queue.pop_front(reply);
        agent_.note("answered {}: {}", answered.raw_command, trim_end(reply));
        run_reply(answered, reply);
        if (answers_all_ && !some_were_quiet_ && agent_.queue.empty() &&
            !agent_.daemon.state.holds_the_same(agent_.queue.state()) && midway_.empty()) {
            midway_ = fmt::format("once all was answered, the daemon [{}] differed from the state [{}]; ",
                                  describe(agent_.daemon.state), describe(agent_.queue.state()));
        }
    }

    /// The daemon answers everything from now on; past every quiet time, a last login tells it all again.
    void settle() {
        behaving_ = true;
        if (held_) deliver();
        cut();
        now_ += 2h;
        login();
        answer_all();
        // What the login found unanswered is tried again after its quiet time.
        now_ += CommandQueue::later_quiet;
        restate_when_due();
        answer_all();
        // Refused deletions are asked for again after their pauses, and now answered.
        for (int turns = 0; !agent_.retries.empty() && turns < 100; ++turns) {
            now_ += 5min;
            agent_.now = now_;
            agent_.retry_due_deletions();
            answer_all();
        }
    }

    void answer_all() {
        for (int turns = 0; !agent_.queue.empty() && turns < 100'000; ++turns) write();
    }

    /// As the commands connection looks now and then.
    void restate_when_due() {
        if (!logged_in_ || !agent_.queue.take_due_restatement(now_)) return;
        agent_.note("restatement");
        agent_.login_pass();
    }

    std::string faults() {
        std::string faults = midway_;
        if (!agent_.queue.empty()) faults += "the queue is not empty; ";
        if (!agent_.daemon.state.holds_the_same(agent_.queue.state())) {
            faults += fmt::format("the daemon [{}] differs from the state [{}]; ", describe(agent_.daemon.state),
                                  describe(agent_.queue.state()));
        }
        const auto expected = agent_.expected();
        const auto held = agent_.unsettled(agent_.daemon.state);
        const auto same_keys = [](const auto& a, const auto& b) {
            return std::ranges::equal(
                a, b, [](const auto& x, const auto& y) { return x.first == y.first && x.second.key == y.second.key; });
        };
        if (!same_keys(held.private_keys, expected.private_keys)) {
            faults += fmt::format("the daemon's private keys [{}] are not the users' [{}]; ",
                                  describe(agent_.daemon.state), describe(expected));
        }
        if (!same_keys(held.public_keys, expected.public_keys)) {
            faults += fmt::format("the daemon's public keys [{}] are not the services' [{}]; ",
                                  describe(agent_.daemon.state), describe(expected));
        }
        const auto& options = agent_.daemon.state.options;
        const auto audit = options.find(std::string{audit_slot});
        if (audit == options.end() || (audit->second == "on") != agent_.audit) faults += "the audit is wrong; ";
        if (agent_.over_bound > 0)
            faults += fmt::format("the queue held {} commands past its bound; ", agent_.over_bound);
        faults += agent_.published_faults();
        return faults;
    }

    std::mt19937_64 random_;
    Agent agent_;
    Instant now_{};
    bool logged_in_ = false;
    bool on_wire_ = false;
    bool behaving_ = false;
    Instant written_at_{};
    std::optional<std::string> held_;
    std::set<std::string> silent_forms_;
    bool answers_all_;
    bool some_were_quiet_ = false;
    std::string midway_;
};

/// Runs the seeds, and names those that fail; MODEL_TRACE=1 prints what happened in each.
void run_seeds(const std::vector<std::uint64_t>& seeds) {
    int failures = 0;
    for (const auto seed : seeds) {
        ModelRun run{seed};
        const auto faults = run.outcome();
        if (faults.empty()) continue;
        ADD_FAILURE() << "seed " << seed << ": " << faults;
        if (std::getenv("MODEL_TRACE")) fmt::print("{}\n", fmt::join(run.trace(), "\n"));
        if (++failures == 5) return;
    }
}

TEST(DaemonModel, TheDaemonEndsHoldingWhatTheStateSays) {
    // The same thousand every run, and a thousand new ones.
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = 1; seed <= 1000; ++seed) seeds.push_back(seed);
    const auto fresh = std::random_device{}();
    for (std::uint64_t seed = 0; seed < 1000; ++seed) seeds.push_back((std::uint64_t{fresh} << 20) + seed);
    run_seeds(seeds);
}

TEST(DaemonModel, SeedsThatFoundFaults) {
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
    run_seeds({125, 1006, 1980, 3650374616482064, 3650374616482550, 35, 41, 88, 441, 690, 1366552907612681,
               1876050779832456});
    if (const char* extra = std::getenv("MODEL_SEED")) run_seeds({std::stoull(extra)});
}

/// The quiet time of a withdrawal left unanswered covers its restatements, not the withdrawals that later changes ask
/// for: those the daemon may carry out, and nothing else takes the withdrawn keys out of it.
TEST(DaemonModel, AWithdrawalThatAChangeAsksForIsWrittenInTheQuietTimeOfItsKind) {
    SyncFlags flags;
    CommandQueue queue{flags};
    ModelDaemon daemon;
    Instant now{};
    const auto serve = [&](bool answers) {
        std::ignore = queue.drop_quiet_front(now);
        if (queue.empty()) return false;
        queue.claim_front();
        queue.note_front_written();
        if (!answers) return false;
        std::ignore = queue.pop_front(daemon.execute(queue.front().raw_command));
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
        std::ignore = queue.push_back({line, {}}, false, true);
    while (!queue.empty()) serve(true);

    // Alice connects again, with a key for another service only.
    now += std::chrono::minutes{5};
    load("on2", "k2");
    while (!queue.empty()) serve(true);
    EXPECT_EQ(daemon.state.private_keys, queue.state().private_keys);
    EXPECT_EQ(daemon.state.private_keys.size(), 1);
}

}  // namespace
}  // namespace user_agent::event_handler::control
