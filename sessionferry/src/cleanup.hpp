#pragma once
// `sessionferry cleanup`: removes the credentials, configuration, backfill state and saved
// account state, after confirmation unless `all` is set. state.lock and logs/ stay.
#include "common/error.hpp"

#include <iosfwd>

namespace sessionferry::cleanup {

qm::Result<void> run_cleanup(bool all);
qm::Result<void> run_cleanup(bool all, std::istream& in, std::ostream& out);

}  // namespace sessionferry::cleanup
