#pragma once
// Creates the lake catalog and the topic tables on the server over the Postgres wire
// protocol. The connection string carries the database password: it is never logged,
// printed or put into an error text.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "sessionferry/src/provision/tables.hpp"

namespace sessionferry::provision {

struct FullProvisionReport {
    ProvisionReport table_report;
    std::optional<std::string> multilake_created;
};

qm::Result<FullProvisionReport> provision_with_multilake(std::string_view connection_string, std::string_view multilake,
                                                         bool skip_multilake);

// The connection string as libpq gets it: a string that names no sslmode (nor PGSSLMODE
// in the environment) gets "require" when any of its hosts is not on this machine, and
// otherwise keeps libpq's default.
qm::Result<std::string> effective_conninfo(std::string_view connection_string);

// "env:NAME" stands for the value of the environment variable NAME, so that the string
// need not appear on the command line.
qm::Result<std::string> resolve_connection_string(std::string_view arg);

}  // namespace sessionferry::provision
