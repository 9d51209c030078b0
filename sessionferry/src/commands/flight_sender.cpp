#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Result<SenderHandle> make_flight_sender(const Config&, const std::optional<Credentials>&) {
    return std::unexpected(not_built("the Flight batch sender"));
}

}  // namespace sessionferry::commands
