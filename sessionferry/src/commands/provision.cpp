#include <fmt/format.h>

#include <iostream>

#include "common/logging.hpp"
#include "sessionferry/src/commands.hpp"
#include "sessionferry/src/provision/provision.hpp"

namespace sessionferry::commands {

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
    return out + "]";
}

}  // namespace

qm::Result<void> provision(const cmd::Provision& args) {
    qm::log::info("sessionferry", "=== Provisioning (admin operation) ===");
    qm::log::info("sessionferry", "Connecting to Quillmarsh PGWire...");
    auto conn = provision::resolve_connection_string(args.connection_string);
    if (!conn) return std::unexpected(conn.error());
    auto report = provision::provision_with_multilake(*conn, args.multilake, args.skip_multilake);
    if (!report) return std::unexpected(report.error());
    const auto& t = report->table_report;
    std::cout << "\nProvisioning Report:\n";
    if (report->multilake_created) std::cout << "  Multilake created: " << *report->multilake_created << "\n";
    std::cout << "  Tables created: " << quoted_list(t.tables_created) << "\n";
    if (!t.tables_skipped.empty())
        std::cout << "  Tables skipped (already exist): " << quoted_list(t.tables_skipped) << "\n";
    std::cout << "  Tantivy FTS enabled: " << quoted_list(t.fulltext_enabled) << "\n";
    std::cout.flush();
    for (const auto& [name, err] : t.errors) qm::log::error("sessionferry", "  Error for " + name + ": " + err);
    return {};
}

}  // namespace sessionferry::commands
