/*
 * Turns a configured peer URL into the URL to request and, where needed, a connect-to entry for
 * curl. The scheme, the TLS file names and the node id are checked before the URL is taken apart.
 * Then the "/murre" ending is completed and the authority is split into host and port, and only a
 * host and port that pass their checks reach the final step, which puts the node id in place of
 * the host.
 */
#include "extensions/murre/transport/raft_peer_url.hpp"

#include "common/string_escape.hpp"
#include "duckdb/common/exception.hpp"

namespace duckdb {

namespace {

// The node id as an error message can show it: control bytes escaped, no surrounding quotes.
std::string PrintableNodeId(const std::string& node_id) {
    std::string quoted = qm::string_escape::quoted(node_id, qm::string_escape::debug);
    // Drops the first and last character, the quotes that quoted() puts around the text.
    return quoted.substr(1, quoted.size() - 2);
}

bool IsHostName(const std::string& name) {
    if (name.empty() || name.size() > 253) {
        return false;
    }
    size_t label_start = 0;
    // Runs one step past the last character so that the final label is closed by the same branch
    // as one before a dot: "n1.eu" closes "n1" at i = 2 and "eu" at i = 5.
    for (size_t i = 0; i <= name.size(); i++) {
        if (i == name.size() || name[i] == '.') {
            size_t length = i - label_start;
            // The empty label is tested first, so the two hyphen tests read only characters of the
            // label itself. "a..b", a leading dot and a trailing dot all give length 0 and are
            // refused.
            if (length == 0 || length > 63 || name[label_start] == '-' || name[i - 1] == '-') {
                return false;
            }
            label_start = i + 1;
            continue;
        }
        char c = name[i];
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// 1 to 65535, decimal digits only.
bool IsPort(const std::string& port) {
    // Five digits at most keep the value below 100000, so the sum in the loop cannot overflow;
    // "65536" is then refused by the range test. Leading zeros are accepted within that length.
    if (port.empty() || port.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + unsigned(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// No user part, query, fragment, blank or control byte: curl would read them otherwise.
bool IsPlainHost(const std::string& host) {
    for (char c : host) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control bytes.
        if (static_cast<unsigned char>(c) <= 0x20 || c == '@' || c == '?' || c == '#' || c == '\\' || c == 0x7f) {
            return false;
        }
    }
    return !host.empty();
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void MurreCheckRaftPeerNodeId(const std::string& node_id) {
    if (!IsHostName(node_id)) {
        throw InvalidInputException("Raft-over-Murre peer node_id '%s' is not a valid host name",
                                    PrintableNodeId(node_id));
    }
}

MurreRaftPeerTarget MurreBindRaftPeerTarget(const std::string& peer_url, const std::string& cert_file,
                                            const std::string& key_file, const std::string& client_ca_file,
                                            const std::string& expected_node_id) {
    const std::string scheme = "https://";
    if (peer_url.rfind(scheme, 0) != 0) {
        throw InvalidInputException("Raft-over-Murre HTTP/2 transport requires https:// peer URLs");
    }
    if (cert_file.empty() || key_file.empty() || client_ca_file.empty()) {
        throw InvalidInputException(
            "Raft-over-Murre HTTP/2 transport requires mTLS cert_file, key_file, and client_ca_file");
    }
    if (expected_node_id.empty()) {
        throw InvalidInputException(
            "Raft-over-Murre HTTP/2 transport requires expected peer node_id for server certificate identity binding");
    }
    MurreCheckRaftPeerNodeId(expected_node_id);

    // "https://" alone would otherwise become the host "murre" below.
    if (peer_url.size() == scheme.size() || peer_url[scheme.size()] == '/') {
        throw InvalidInputException("Invalid Raft-over-Murre HTTPS peer URL '%s'", peer_url);
    }
    MurreRaftPeerTarget target;
    target.url = peer_url;
    if (!EndsWith(target.url, "/murre")) {
        if (target.url.back() != '/') {
            target.url += '/';
        }
        target.url += "murre";
    }

    // The search starts behind the scheme, whose own slashes would otherwise be found first.
    size_t slash = target.url.find('/', scheme.size());
    std::string authority = target.url.substr(scheme.size(), slash - scheme.size());
    std::string path = slash == std::string::npos ? "/" : target.url.substr(slash);
    std::string host;
    std::string port;
    bool well_formed = true;
    // Colons inside the brackets belong to an IPv6 address, so a port is looked for only behind
    // the closing bracket. "[::1]:9000" gives host "[::1]" and port "9000"; "[::1]" alone gets
    // "443"; anything but a colon behind the bracket is malformed.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            well_formed = false;
        } else {
            host = authority.substr(0, close + 1);
            if (close + 1 == authority.size()) {
                port = "443";
            } else if (authority[close + 1] != ':') {
                well_formed = false;
            } else {
                port = authority.substr(close + 2);
            }
        }
    } else {
        size_t colon = authority.rfind(':');
        if (colon == std::string::npos) {
            host = authority;
            port = "443";
        } else {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
    }
    if (!well_formed || !IsPlainHost(host) || !IsPort(port)) {
        throw InvalidInputException("Invalid Raft-over-Murre HTTPS peer URL '%s'", target.url);
    }
    // A byte comparison: "R1" against the node id "r1" still takes the rewrite below.
    if (host == expected_node_id) {
        return target;
    }
    target.connect_to = expected_node_id + ":" + port + ":" + host + ":" + port;
    target.url = scheme + expected_node_id + ":" + port + path;
    return target;
}

}  // namespace duckdb
