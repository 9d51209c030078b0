#include "sessionferry/src/ingestion/flight_sender.hpp"
#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Result<SenderHandle> make_flight_sender(const Config& config, const std::optional<Credentials>& creds) {
    auto sender = std::make_shared<ingestion::FlightBatchSender>(config.server.quillmarsh_url, config.server.auth_token,
                                                                 creds ? creds->ca_cert_path : std::nullopt,
                                                                 creds ? creds->catalog_name : std::nullopt);
    if (creds) sender->set_topic_tokens(creds->topic_tokens);
    return SenderHandle(std::move(sender));
}

}  // namespace sessionferry::commands
