#include "sessionferry/src/flight/flight_client.hpp"

#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sessionferry::flight {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

qm::Result<std::string> read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return qm::fail(std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return qm::fail("read error");
    return ss.str();
}

// The trust store OpenSSL would use: $SSL_CERT_FILE, else the distribution's bundle.
std::string system_roots() {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    std::string path = env && *env ? env : X509_get_default_cert_file();
    auto text = read_text(path);
    if (!text || text->empty()) {
        auto debian = read_text("/etc/ssl/certs/ca-certificates.crt");
        return debian ? *debian : std::string();
    }
    return *text;
}

}  // namespace

std::string endpoint_url(std::string_view flight_url) {
    std::string url(flight_url);
    replace_all(url, "grpc://", "https://");
    replace_all(url, "grpc+tls://", "https://");
    return url;
}

qm::Result<Endpoint> parse_endpoint(std::string_view url) {
    Endpoint ep;
    std::string_view rest;
    if (url.starts_with("https://")) {
        ep.tls = true;
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return qm::fail("invalid endpoint URL '" + std::string(url) + "': expected http:// or https://");
    }
    auto end = rest.find_first_of("/?#");
    rest = rest.substr(0, end);
    if (rest.empty()) return qm::fail("invalid endpoint URL '" + std::string(url) + "': no host");
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    ep.target = std::string(rest);
    // gRPC needs a port; the scheme's default is what a URL without one means.
    bool bracketed = rest.starts_with('[');
    auto colon = rest.rfind(':');
    bool has_port = colon != std::string_view::npos && (!bracketed || colon > rest.find(']'));
    if (!has_port) ep.target += ep.tls ? ":443" : ":80";
    return ep;
}

qm::Result<std::shared_ptr<grpc::Channel>> connect(std::string_view flight_url,
                                                   const std::optional<std::string>& ca_cert_path,
                                                   std::chrono::milliseconds timeout) {
    auto url = endpoint_url(flight_url);
    auto ep = parse_endpoint(url);
    if (!ep) return std::unexpected(ep.error());

    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (ep->tls) {
        grpc::SslCredentialsOptions opts;
        if (ca_cert_path) {
            auto pem = read_text(*ca_cert_path);
            if (!pem) return qm::fail("Failed to read CA cert " + *ca_cert_path + ": " + pem.error().message);
            opts.pem_root_certs = std::move(*pem);
        } else {
            opts.pem_root_certs = system_roots();
        }
        creds = grpc::SslCredentials(opts);
    } else {
        creds = grpc::InsecureChannelCredentials();
    }
    grpc::ChannelArguments args;
    // A server that went away should be found again within seconds, not minutes.
    // The minimum backoff also bounds each connection attempt, its TLS handshake included, so it
    // keeps its default: at 200 ms a distant or busy server could never be reached.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
    args.SetMaxReceiveMessageSize(-1);
    // Every sender gets a connection of its own rather than a shared subchannel.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(ep->target, creds, args);

    auto deadline = std::chrono::system_clock::now() + timeout;
    auto state = channel->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
            return qm::fail("FlightRPC connect to " + std::string(flight_url) +
                            " failed: " + (ep->tls ? "connection or TLS handshake failed" : "connection failed"));
        if (!channel->WaitForStateChange(state, deadline))
            return qm::fail("FlightRPC connect to " + std::string(flight_url) + " failed: timed out");
        state = channel->GetState(true);
    }
    return channel;
}

std::string_view code_description(grpc::StatusCode code) {
    switch (code) {
        case grpc::StatusCode::OK:
            return "The operation completed successfully";
        case grpc::StatusCode::CANCELLED:
            return "The operation was cancelled";
        case grpc::StatusCode::UNKNOWN:
            return "Unknown error";
        case grpc::StatusCode::INVALID_ARGUMENT:
            return "Client specified an invalid argument";
        case grpc::StatusCode::DEADLINE_EXCEEDED:
            return "Deadline expired before operation could complete";
        case grpc::StatusCode::NOT_FOUND:
            return "Some requested entity was not found";
        case grpc::StatusCode::ALREADY_EXISTS:
            return "Some entity that we attempted to create already exists";
        case grpc::StatusCode::PERMISSION_DENIED:
            return "The caller does not have permission to execute the specified operation";
        case grpc::StatusCode::RESOURCE_EXHAUSTED:
            return "Some resource has been exhausted";
        case grpc::StatusCode::FAILED_PRECONDITION:
            return "The system is not in a state required for the operation's execution";
        case grpc::StatusCode::ABORTED:
            return "The operation was aborted";
        case grpc::StatusCode::OUT_OF_RANGE:
            return "Operation was attempted past the valid range";
        case grpc::StatusCode::UNIMPLEMENTED:
            return "Operation is not implemented or not supported";
        case grpc::StatusCode::INTERNAL:
            return "Internal error";
        case grpc::StatusCode::UNAVAILABLE:
            return "The service is currently unavailable";
        case grpc::StatusCode::DATA_LOSS:
            return "Unrecoverable data loss or corruption";
        case grpc::StatusCode::UNAUTHENTICATED:
            return "The request does not have valid authentication credentials";
        default:
            return "Unknown error";
    }
}

bool transient_status(grpc::StatusCode code) {
    switch (code) {
        case grpc::StatusCode::UNAVAILABLE:
        case grpc::StatusCode::DEADLINE_EXCEEDED:
        case grpc::StatusCode::RESOURCE_EXHAUSTED:
        case grpc::StatusCode::CANCELLED:  // the call broke off on the server's side
            return true;
        default:
            return false;
    }
}

std::string status_text(const grpc::Status& status) {
    return status.error_message() + " (" + std::string(code_description(status.error_code())) + ")";
}

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

}  // namespace sessionferry::flight
