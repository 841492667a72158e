#include "logging/tree_logger.hpp"

#include <algorithm>
#include <iostream>
#include <iterator>

#include "base/text.hpp"

namespace logging {
namespace {

bool passes(const std::vector<RecordFilter>& filters, const Record& record) {
    for (const auto& filter : filters) {
        if (const Verdict verdict = filter(record); verdict != Verdict::neutral) return verdict == Verdict::accept;
    }
    return true;
}

}  // namespace

TreeLogger::TreeLogger(LoggingConfig config)
    : appenders_(std::move(config.appenders_)),
      root_{config.root_.level, indexes_of(config.root_.appenders)},
      max_level_(root_.level) {
    // Parents first, so that a node is complete before anything inherits from it.
    std::ranges::sort(config.loggers_, {}, [](const LoggerEntry& logger) { return logger.name.size(); });
    for (const auto& logger : config.loggers_) insert(logger);
}

void TreeLogger::log(const Record& record) const {
    const LoggerNode& node = find(record.target);
    if (record.level > node.level) return;
    for (const std::size_t index : node.appenders) {
        const AppenderEntry& entry = appenders_[index];
        if (!passes(entry.filters, record)) continue;
        if (const auto appended = entry.appender->append_record(record); !appended) {
            std::cerr << fmt::format("scrivell: {}\n", appended.error());
        }
    }
}

void TreeLogger::flush() const {
    for (const AppenderEntry& entry : appenders_) entry.appender->flush();
}

std::vector<std::size_t> TreeLogger::indexes_of(const std::vector<std::string>& appender_names) const {
    std::vector<std::size_t> indexes;
    indexes.reserve(appender_names.size());
    for (const auto& name : appender_names) {
        indexes.push_back(std::ranges::find(appenders_, name, &AppenderEntry::name) - appenders_.begin());
    }
    return indexes;
}

void TreeLogger::insert(const LoggerEntry& logger) {
    LoggerNode* node = &root_;
    for (const auto component : base::split(logger.name, "::")) {
        node = &node->children.emplace(component, LoggerNode{node->level, node->appenders}).first->second;
    }
    auto appenders = indexes_of(logger.appenders);
    if (logger.additive) std::ranges::copy(node->appenders, std::back_inserter(appenders));
    node->appenders = std::move(appenders);
    node->level = logger.level;
    max_level_ = std::max(max_level_, logger.level);
}

const TreeLogger::LoggerNode& TreeLogger::find(std::string_view target) const {
    const LoggerNode* node = &root_;
    for (const auto component : base::split(target, "::")) {
        const auto child = node->children.find(component);
        if (child == node->children.end()) break;
        node = &child->second;
    }
    return *node;
}

void LoggingHandle::replace_config(LoggingConfig config) {
    auto tree = std::make_shared<const TreeLogger>(std::move(config));
    const std::lock_guard lock{mutex_};
    set_max_level(tree->max_level());
    // Swapped, so that the old files and sockets close after the lock is released.
    tree_.swap(tree);
}

std::shared_ptr<const TreeLogger> LoggingHandle::current() const {
    const std::lock_guard lock{mutex_};
    return tree_;
}

}  // namespace logging
