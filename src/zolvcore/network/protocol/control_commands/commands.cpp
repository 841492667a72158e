#include "zolvcore/network/protocol/control_commands/commands.hpp"

#include "base/text.hpp"
#include "zolvcore/network/protocol/control_commands/commands_helper.hpp"
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

constexpr logging::Target gateway_log{
    "zolvcore::network::protocol::control_commands::enable_zolvane_gateway::enable_zolvane_gateway"};
constexpr logging::Target traceability_log{
    "zolvcore::network::protocol::control_commands::configure_traceability_logger::configure_traceability_logger"};

constexpr std::string_view traceability_word = "CONFIGURE_TRACEABILITY_LOGGER";

Task<Result<>> queue(std::string network, Result<std::string> text,
                     ReplyCallback on_reply = generic_response_callback) {
    if (!text) co_return fail(text.error());
    co_return co_await queue_control_command(std::move(network), {std::move(*text), std::move(on_reply)});
}

/// Queues a command whose reply `judge` turns into an answer for the caller.
template <class Answer>
Task<Receiver<Answer>> ask(std::string network, Result<std::string> text, Answer (*judge)(std::string_view reply)) {
    auto [sender, receiver] = make_oneshot<Answer>();
    const auto reply_through_oneshot = [sender, judge](ConnectionHandle, std::string reply) -> Task<> {
        sender.try_send(judge(reply));
        co_return;
    };
    co_await queue(std::move(network), std::move(text), reply_through_oneshot);
    co_return std::move(receiver);
}

std::uint64_t count_built_circuits(std::string_view reply) {
    return split(reply, " BUILT ").size() - 1;
}

bool configure_traceability_logger_reply(std::string_view reply) {
    return parse_reply_code(reply, traceability_word);
}

Result<std::string> traceability_command(const TraceabilityLoggerConfig& config) {
    const auto refuse = [](std::string reason) {
        traceability_log.error("{}", reason);
        return fail(std::move(reason));
    };
    if (config.target == "console") return format_command(traceability_word, {"console"});
    if (config.target == "file") {
        if (!config.path || !config.filename_format || !config.max_size) {
            return refuse("Missing property to configure traceability logger with file target.");
        }
        return format_command(traceability_word, {"file", Argument::with_blanks(*config.path),
                                                  Argument::with_blanks(*config.filename_format), *config.max_size});
    }
    if (config.target == "syslog") {
        if (!config.address || !config.port || !config.protocol) {
            return refuse("Missing property to configure traceability logger with syslog target.");
        }
        return format_command(traceability_word, {"syslog", *config.address, *config.port, *config.protocol});
    }
    return refuse("Unable to configure traceability logger: unknown target.");
}

Result<std::string> add_key_line(std::string_view word, const std::string& onion_address,
                                 const std::string& organisation_id, const std::string& username,
                                 const std::string& key, std::int64_t flag) {
    return format_command(word, {onion_address, organisation_id, username, key, flag});
}

Result<std::string> clear_onion_line(const std::string& onion_address, std::int64_t flag) {
    return format_command("CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG", {onion_address, flag});
}

Result<std::string> clear_owner_line(const std::string& organisation_id, const std::string& username,
                                     std::int64_t flag) {
    return format_command("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG", {organisation_id, username, flag});
}

}  // namespace

Task<Result<>> queue_add_pub_key(std::string network, std::string onion_address, std::string organisation_id,
                                 std::string username, std::string public_key, std::int64_t flag) {
    return queue(network,
                 add_key_line("ADD_ZOLVANE_PUB_KEY", onion_address, organisation_id, username, public_key, flag));
}

Task<Result<>> queue_del_pub_key(std::string network, std::string onion_address, std::string organisation_id,
                                 std::string username) {
    return queue(network, format_command("DEL_ZOLVANE_PUB_KEY", {onion_address, organisation_id, username}));
}

Task<Result<>> queue_del_pub_key_onion(std::string network, std::string onion_address) {
    return queue(network, format_command("DEL_ZOLVANE_PUB_KEY_ONION", {onion_address}));
}

Task<Result<>> queue_del_pub_key_onion_for_one_user(std::string network, std::string onion_address) {
    auto text = format_command("DEL_ZOLVANE_PUB_KEY_ONION", {onion_address});
    if (!text) co_return fail(text.error());
    co_return co_await queue_control_command(
        std::move(network),
        {.raw_command = std::move(*text), .reply_callback = generic_response_callback, .keeps_wanted = true});
}

Task<Result<>> queue_clear_old_pub_keys_flag(std::string network, std::int64_t flag) {
    return queue(network, format_command("CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG", {flag}));
}

Task<Result<>> queue_clear_old_pub_keys_onion_flag(std::string network, std::string onion_address, std::int64_t flag) {
    return queue(network, clear_onion_line(onion_address, flag));
}

Task<Result<>> queue_add_priv_key(std::string network, std::string onion_address, std::string organisation_id,
                                  std::string username, std::string private_key, std::int64_t flag) {
    return queue(network,
                 add_key_line("ADD_ZOLVANE_PRIV_KEY", onion_address, organisation_id, username, private_key, flag));
}

Task<Result<>> queue_clear_old_priv_keys_flag(std::string network, std::int64_t flag) {
    return queue(network, format_command("CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG", {flag}));
}

Task<Result<>> queue_clear_old_priv_keys_username_org_flag(std::string network, std::string organisation_id,
                                                           std::string username, std::int64_t flag) {
    return queue(network, clear_owner_line(organisation_id, username, flag));
}

void KeyPass::push(Result<std::string> text) {
    if (text) {
        lines_.push_back(std::move(*text));
    } else if (!failure_) {
        failure_ = text.error();
    }
}

void KeyPass::add_pub_key(const std::string& onion_address, const std::string& organisation_id,
                          const std::string& username, const std::string& public_key, std::int64_t flag) {
    push(add_key_line("ADD_ZOLVANE_PUB_KEY", onion_address, organisation_id, username, public_key, flag));
}

void KeyPass::clear_old_pub_keys_onion_flag(const std::string& onion_address, std::int64_t flag) {
    push(clear_onion_line(onion_address, flag));
}

void KeyPass::add_priv_key(const std::string& onion_address, const std::string& organisation_id,
                           const std::string& username, const std::string& private_key, std::int64_t flag) {
    push(add_key_line("ADD_ZOLVANE_PRIV_KEY", onion_address, organisation_id, username, private_key, flag));
}

void KeyPass::clear_old_priv_keys_username_org_flag(const std::string& organisation_id, const std::string& username,
                                                    std::int64_t flag) {
    push(clear_owner_line(organisation_id, username, flag));
}

Task<Result<>> queue_key_pass(std::string network, KeyPass pass) {
    std::vector<CurrentCommand> commands;
    for (auto& line : pass.lines_) commands.push_back({std::move(line), generic_response_callback});
    if (!commands.empty()) {
        if (auto queued = co_await queue_control_commands(std::move(network), std::move(commands)); !queued) {
            co_return queued;
        }
    }
    if (pass.failure_) co_return fail(*pass.failure_);
    co_return ok;
}

Task<Result<>> queue_enable_gateway(std::string network) {
    gateway_log.debug("enable zolvane_gateway command sent on control port");
    return queue(network, std::string{enable_gateway_command});
}

Task<Result<>> queue_enable_authentication(std::string network) {
    return queue(network, "ENABLE_ZOLVANE_AUTHENTICATION");
}

Task<Result<>> queue_disable_authentication(std::string network) {
    return queue(network, "DISABLE_ZOLVANE_AUTHENTICATION");
}

Task<Result<>> queue_set_conf(std::string network, std::string option, std::string value) {
    return queue(network, format_command("SETCONF", {option + '=' + value}));
}

Task<Receiver<std::uint64_t>> queue_get_circuits(std::string network) {
    return ask(network, "getinfo circuit-status", count_built_circuits);
}

Task<Receiver<bool>> queue_configure_traceability_logger(std::string network, TraceabilityLoggerConfig config) {
    return ask(network, traceability_command(config), configure_traceability_logger_reply);
}

}  // namespace zolvcore::network::protocol::control_commands
