/*
 * Parses an endpoint text into scheme flag, host and port, and builds the URL and canonical text
 * back from those parts. The parsing constructor trims the text, strips the prefix, splits off a
 * bracketed IPv6 host if there is one, then the port, and checks the host characters last for a
 * plain name. Any refusal throws, so no half-parsed object is left behind.
 */
#include "extensions/murre/wire/murre_uri.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"

namespace duckdb {
namespace {

// Slashes, at signs, question marks and the like are refused because Http() pastes the host into
// the URL unescaped.
bool IsHostChar(char c) {
    return StringUtil::CharacterIsAlphaNumeric(c) || c == '-' || c == '.' || c == '_';
}

bool IsIpv6Char(char c) {
    return StringUtil::CharacterIsHex(c) || c == ':' || c == '.';
}

[[noreturn]] void RefuseHost(const std::string& host) {
    throw InvalidInputException("Invalid hostname \"%s\"", host);
}

// 1-5 ASCII digits with a value of 0-65535: a typo must not name another endpoint.
uint16_t ParsePort(const std::string& port_text) {
    // An empty port, as in "murre:db1:", is refused rather than read as the default.
    if (port_text.empty()) throw InvalidInputException("Invalid Port \"\"");
    // The five-digit cap also bounds the sum below at 99999, so it cannot overflow. "00080" gives
    // 80, while "65536" passes this test and fails the range check.
    bool digits = port_text.size() <= 5;
    uint32_t value = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') digits = false;
        if (digits) value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!digits || value > 65535) {
        throw InvalidInputException("Invalid Port \"%s\" - must be between 0 and 65535", port_text);
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

// StringUtil::RTrim would also drop trailing bytes above 0x7F, turning "h\xC3\xA9" into "h".
std::string MurreTrimSpace(const std::string& s) {
    size_t begin = 0, end = s.size();
    while (begin < end && StringUtil::CharacterIsSpace(s[begin])) begin++;
    while (end > begin && StringUtil::CharacterIsSpace(s[end - 1])) end--;
    return s.substr(begin, end - begin);
}

MurreUri::MurreUri(std::string text_p, bool ssl_p) : ssl(ssl_p), text(MurreTrimSpace(text_p)) {
    std::string rest;
    if (StringUtil::StartsWith(text, "murre://")) {
        rest = text.substr(8);
    } else if (StringUtil::StartsWith(text, "murre:")) {
        rest = text.substr(6);
    } else {
        throw InvalidInputException("Invalid DuckDB Murre RPC URI, needs to start with 'murre:'");
    }
    if (rest.empty()) throw InvalidInputException("Missing hostname");
    if (rest[0] == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) throw InvalidInputException("Invalid IPv6 URL, missing ']'");
        ipv6 = true;
        // For "[::1]:9494" the bracket closes at index 4, so the host is "::1" and ":9494" remains
        // for the port step below.
        host = rest.substr(1, close - 1);
        if (host.empty()) throw InvalidInputException("Missing IPv6 Address");
        auto after = rest.substr(close + 1);
        // Only ":port" may follow the address.
        if (!after.empty() && after[0] != ':') RefuseHost(rest);
        for (char c : host) {
            if (!IsIpv6Char(c)) RefuseHost(host);
        }
        rest = std::move(after);
    }
    // The first colon splits host from port, so an unbracketed IPv6 address fails in ParsePort.
    // Without a colon the port keeps its default.
    auto colon = rest.find(':');
    if (colon != std::string::npos) {
        port = ParsePort(rest.substr(colon + 1));
        rest.resize(colon);
    }
    if (!ipv6) {
        host = std::move(rest);
        if (host.empty()) throw InvalidInputException("Missing hostname");
        for (char c : host) {
            if (!IsHostChar(c)) RefuseHost(host);
        }
    }
}

MurreUri::MurreUri(const MurreUri& other, uint16_t port_p)
    : ssl(other.ssl), ipv6(other.ipv6), host(other.host), port(port_p) {
    // Built in the body because CanonicalUri() reads the host, port and ipv6 members set above.
    text = CanonicalUri();
}

std::string MurreUri::Http() const {
    return StringUtil::Format("http%s://%s:%d", ssl ? "s" : "", ipv6 ? "[" + host + "]" : host, port);
}

std::string MurreUri::CanonicalUri() const {
    return "murre:" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace duckdb
