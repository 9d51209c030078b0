/*
 * Splits a request id into a lane key (the epoch) and a sequence number by trying known id
 * layouts. The entry point resets its outputs, lets the layout parsers fill local variables and
 * hands those over only on success, so a failed parse leaves an empty epoch and sequence 0. An id
 * that starts with "jseq:" is tried in that layout alone; for other ids the typed, append and
 * multiraft-dml layouts are tried in that order and the first match wins.
 */
#include "extensions/murre/wire/request_sequence_identity.hpp"

#include <limits>

namespace duckdb {
namespace {

using std::string;
constexpr auto npos = string::npos;

// A sequence is a non-empty run of ASCII digits with a value of 1 to 2^64 - 1.
bool ParseSequence(const string& id, size_t begin, size_t end, uint64_t& out) {
    if (begin >= end) return false;
    uint64_t value = 0;
    for (size_t i = begin; i < end; i++) {
        char c = id[i];
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 still fits
        // (2^64 - 1), while a digit 6 lowers the bound to ...160 and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (value == 0) return false;
    out = value;
    return true;
}

// "jseq:e1:42:x" gives epoch "jseq:e1" and sequence 42. The colon after the sequence is required,
// so "jseq:e1:42" is refused.
bool ParseJseq(const string& id, string& epoch, uint64_t& sequence) {
    auto c1 = id.find(':', 5);
    if (c1 == npos || c1 <= 5) return false;
    auto c2 = id.find(':', c1 + 1);
    if (c2 == npos || !ParseSequence(id, c1 + 1, c2, sequence)) return false;
    epoch = id.substr(0, c1);
    return true;
}

// "a:typed:7:b:c" gives sequence 7 and epoch "a:typed:b"; what follows the last colon used here is
// dropped.
bool ParseTyped(const string& id, string& epoch, uint64_t& sequence) {
    auto t = id.find(":typed:", 1);
    if (t == npos) return false;
    auto c1 = id.find(':', t + 7);
    if (c1 == npos) return false;
    auto c2 = id.find(':', c1 + 1);
    if (c2 == npos || !ParseSequence(id, t + 7, c1, sequence)) return false;
    epoch = id.substr(0, t) + ":typed:" + id.substr(c1 + 1, c2 - c1 - 1);
    return true;
}

bool ParseAppend(const string& id, string& epoch, uint64_t& sequence) {
    auto a = id.find(":append:", 1);
    if (a == npos) return false;
    // With a salt path: the sequence stands before the last ":s" and the salt path is the lane.
    auto s = id.rfind(":s");
    // "q:append:x:5:s1/2" gives sequence 5 and epoch "q:append:s1/2". If no valid sequence stands
    // before ":s", control falls through to the form below.
    if (s != npos && s > a + 8) {
        auto k = id.rfind(':', s - 1);
        if (k != npos && ParseSequence(id, k + 1, s, sequence)) {
            epoch = id.substr(0, a) + ":append:" + id.substr(s + 1);
            return true;
        }
    }
    // "q:append:x:5/0" gives sequence 5 and epoch "q:append:server/0". Something must stand
    // between the marker and the last colon, so "q:append:5" is refused.
    auto l = id.rfind(':');
    if (l == npos || l <= a + 8) return false;
    auto slash = id.find('/', l + 1);
    auto end = slash == npos ? id.size() : slash;
    if (!ParseSequence(id, l + 1, end, sequence)) return false;
    epoch = id.substr(0, a) + ":append:server" + (slash == npos ? string() : id.substr(slash));
    return true;
}

bool ParseMultiRaftDml(const string& id, string& epoch, uint64_t& sequence) {
    static const string marker = "/multiraft-dml/";
    auto m = id.find(marker, 1);
    if (m == npos) return false;
    auto begin = m + marker.size();
    auto slash = id.find('/', begin);
    auto end = slash == npos ? id.size() : slash;
    if (!ParseSequence(id, begin, end, sequence)) return false;
    // "c/multiraft-dml/9/p1" becomes epoch "c/multiraft-dml/p1" with sequence 9.
    epoch = id.substr(0, m) + "/multiraft-dml" + (slash == npos ? string() : id.substr(slash));
    return true;
}

}  // namespace

bool MurreParseRequestSequenceIdentity(const string& request_id, string& request_epoch, uint64_t& request_sequence) {
    request_epoch.clear();
    request_sequence = 0;
    string epoch;
    uint64_t sequence = 0;
    bool found = false;
    if (request_id.compare(0, 5, "jseq:") == 0) {
        found = ParseJseq(request_id, epoch, sequence);
    } else if (request_id.size() >= 7) {
        found = ParseTyped(request_id, epoch, sequence) ||
                (request_id.size() != 7 && ParseAppend(request_id, epoch, sequence)) ||
                (request_id.size() >= 15 && ParseMultiRaftDml(request_id, epoch, sequence));
    }
    if (!found) return false;
    request_epoch = std::move(epoch);
    request_sequence = sequence;
    return true;
}

}  // namespace duckdb
