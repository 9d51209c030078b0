#pragma once
// The gRPC side of Flight: endpoint URLs, TLS trust, connecting, status texts.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace sessionferry::flight {

// "grpc://" and "grpc+tls://" both mean TLS here; "http://" and "https://" pass unchanged.
std::string endpoint_url(std::string_view flight_url);

struct Endpoint {
    std::string target;  // host:port for gRPC
    bool tls = false;
};
qm::Result<Endpoint> parse_endpoint(std::string_view url);

// Opens a channel to `flight_url` and waits until it is connected (at most `timeout`).
// TLS checks the server's certificate against the URL's host, trusting the PEM file at
// `ca_cert_path` or, without one, the system's trust store.
qm::Result<std::shared_ptr<grpc::Channel>> connect(std::string_view flight_url,
                                                   const std::optional<std::string>& ca_cert_path,
                                                   std::chrono::milliseconds timeout);

// The standard description of a gRPC status code.
std::string_view code_description(grpc::StatusCode code);

// Whether a call that ended with `code` may succeed when it is made again: the server was
// away or busy. Every other refusal (credentials, rights, a bad request) stays.
bool transient_status(grpc::StatusCode code);

// "{message} ({description})"
std::string status_text(const grpc::Status& status);

// A header value is sent as is only when it holds no control character other than tab.
bool valid_header_value(std::string_view value);

}  // namespace sessionferry::flight
