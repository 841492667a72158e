#include "zolvcore/network/protocol/control_commands/held_onion_services.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "zolvcore/network/protocol/control_commands/network_file.hpp"
#include "zolvcore/networks_handler/log.hpp"
#include "zolvcore/networks_handler/network_folder.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

using networks_handler::log;
using Addresses = std::set<std::string>;

const NetworkFile onion_services_file{
    .name = networks_handler::onion_services_file_name, .holds = "the onion services' record", .log = log};

}  // namespace

/// One network's file, as this run has it.
struct OnionServicesRecord {
    bool read = false;
    /// By tenant name: as each ledger had it when last kept.
    std::map<std::string, Addresses> held;
    /// By tenant name: what the file held when this run first read it, until it is adopted.
    std::map<std::string, Addresses> left_over;
    bool left_over_taken = false;
    /// The last write failed: the file may lack what `held` says, so the next keep writes even if nothing changed.
    bool unsaved = false;
    /// Writes one at a time, each of the latest state.
    std::shared_ptr<Mutex<int>> writing = std::make_shared<Mutex<int>>();
};

namespace {

using OnionRecord = OnionServicesRecord;

/// In the network's home, which a removal of the network lets go: held across a suspension, it stays valid.
std::shared_ptr<OnionRecord> home_record(const std::string& network) {
    const auto home = onion_service_book().network(network);
    if (!home->record) home->record = std::make_shared<OnionRecord>();
    return home->record;
}

std::map<std::string, Addresses> parse_record(const std::string& network, std::string_view text) {
    std::map<std::string, Addresses> tenants;
    const auto document = parse_json(text);
    const Json* listed = document ? find_member(*document, "tenants") : nullptr;
    if (!listed || !listed->is_object()) {
        log.error("The onion services of network {} on disk cannot be read; ignoring them.", network);
        return tenants;
    }
    for (const auto& [name, addresses] : listed->items()) {
        if (!addresses.is_array()) continue;
        for (const auto& address : addresses) {
            if (address.is_string() && is_onion_address(address.get<std::string>())) {
                tenants[name].insert(address.get<std::string>());
            } else {
                log.warn("Ignoring an onion service of tenant {} on disk that is not an onion address.", name);
            }
        }
    }
    return tenants;
}

Task<std::shared_ptr<OnionRecord>> record_of(const std::string& network) {
    auto record = home_record(network);
    if (record->read) co_return record;
    const auto content = co_await read_network_file(network, onion_services_file);
    // Another task may have read it meanwhile.
    record = home_record(network);
    if (record->read) co_return record;
    record->read = true;
    if (content && *content) record->left_over = parse_record(network, **content);
    co_return record;
}

std::string render(const OnionRecord& record) {
    std::map<std::string, Addresses> all = record.left_over;
    for (const auto& [name, addresses] : record.held) all[name].insert(addresses.begin(), addresses.end());
    Json tenants = Json::object();
    for (const auto& [name, addresses] : all) {
        if (!addresses.empty()) tenants[name] = addresses;
    }
    return to_pretty_json_text(Json{{"tenants", std::move(tenants)}});
}

Task<Result<>> write_record(std::string network) {
    const auto writing = (co_await record_of(network))->writing;
    const auto turn = co_await writing->lock();
    // The state as it is once this write's turn has come, which covers every change before it.
    const auto record = co_await record_of(network);
    std::string content = render(*record);
    auto written = co_await replace_network_file(std::move(network), onion_services_file, std::move(content));
    record->unsaved = !written;
    co_return written;
}

}  // namespace

Task<Result<>> keep_held_on_disk(OnionTurn& turn, std::string about_to_make) {
    const auto record = co_await record_of(turn.network());
    const auto held = turn.ledger().may_hold();
    Addresses now(held.begin(), held.end());
    if (!about_to_make.empty()) now.insert(std::move(about_to_make));
    const auto known = record->held.find(turn.name());
    const bool unchanged = known == record->held.end() ? now.empty() : known->second == now;
    if (unchanged && !record->unsaved) co_return ok;
    if (now.empty()) {
        record->held.erase(turn.name());
    } else {
        record->held[turn.name()] = std::move(now);
    }
    co_return co_await write_record(turn.network());
}

Task<std::map<std::string, std::vector<std::string>>> take_left_over_onion_services(std::string network) {
    const auto record = co_await record_of(network);
    std::map<std::string, std::vector<std::string>> left;
    if (record->left_over_taken) co_return left;
    record->left_over_taken = true;
    for (const auto& [name, addresses] : record->left_over) left[name].assign(addresses.begin(), addresses.end());
    co_return left;
}

Task<> adopt_left_over(OnionTurn& turn) {
    const auto record = co_await record_of(turn.network());
    record->left_over.erase(turn.name());
    // Written even when the ledger's addresses are unchanged, so that the file lets go of the others.
    record->held.erase(turn.name());
    if (const auto held = turn.ledger().may_hold(); !held.empty()) {
        record->held[turn.name()] = Addresses(held.begin(), held.end());
    }
    std::ignore = co_await write_record(turn.network());
}

}  // namespace zolvcore::network::protocol::control_commands
