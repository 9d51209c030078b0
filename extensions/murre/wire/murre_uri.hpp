#pragma once
// "murre:" endpoint texts: parsed strictly, since the host and port go straight into the URL
// that the HTTP/2 client connects to.
#include <cstdint>
#include <string>

namespace duckdb {

constexpr uint16_t MURRE_DEFAULT_PORT = 9494;

struct MurreUri {
    // Raises InvalidInputException on a refused text.
    MurreUri(std::string text, bool ssl);
    // The same endpoint on another port; `text` becomes the copy's canonical text.
    MurreUri(const MurreUri& other, uint16_t port);

    bool ssl = false;
    bool ipv6 = false;
    std::string host;
    uint16_t port = MURRE_DEFAULT_PORT;
    std::string text;

    // The transport URL, e.g. https://[::1]:9494.
    std::string Http() const;
    // "murre:" + host + ":" + port: the text servers and peers are keyed by.
    std::string CanonicalUri() const;
};

// ASCII white space removed at both ends.
std::string MurreTrimSpace(const std::string& text);

}  // namespace duckdb
