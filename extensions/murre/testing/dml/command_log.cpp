/*
 * Turns applied DML commands and shard maps into lines of text and back. Every text field goes
 * through one encoder that leaves a single word without spaces, so the readers can split a line
 * with plain stream extraction. A command line names no fields, so its writer and parser must keep
 * the same order. Shard map rows start with a kind word instead, and the rows after a map row
 * belong to it.
 */
#include "extensions/murre/testing/dml/command_log.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/hex.hpp"

namespace duckdb {

const char* const kMurreDmlHarnessSchema[2] = {
    "CREATE TABLE IF NOT EXISTS kv(id VARCHAR PRIMARY KEY, shard_key VARCHAR, value VARCHAR)",
    "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, name VARCHAR, n INTEGER)",
};

// The leading x gives an empty string a visible form, "x"; bare hex would be nothing, and
// extraction would take the next field in its place. The text "a b" becomes "x612062".
std::string MurreDmlLogField(const std::string& text) {
    return "x" + qm::hex::encode(text);
}

std::string MurreDmlLogUnfield(const std::string& field) {
    if (field.empty() || field[0] != 'x') throw std::runtime_error("bad text field");
    auto bytes = qm::hex::decode(std::string_view(field).substr(1));
    if (!bytes) throw std::runtime_error("bad hex field");
    return *bytes;
}

// The result has no newline, so the caller ends the line. applied_index is not written.
std::string MurreDmlLogLine(const MurreMultiRaftAppliedCommand& c) {
    std::ostringstream out;
    auto f = MurreDmlLogField;
    out << c.log_index << ' ' << c.term << ' ' << f(c.group_id) << ' ' << f(c.shard_id) << ' ' << f(c.tenant_id) << ' '
        << f(c.catalog_id) << ' ' << f(c.table_id) << ' ' << c.command_version << ' ' << c.shard_epoch << ' '
        << c.bucket_id << ' ' << f(c.request_id) << ' ' << f(c.request_epoch) << ' ' << c.request_sequence << ' '
        << f(c.payload_type) << ' ' << f(c.payload);
    return out.str();
}

MurreMultiRaftAppliedCommand MurreParseDmlLogLine(const std::string& line) {
    std::istringstream f(line);
    MurreMultiRaftAppliedCommand c;
    std::string g, s, t, cat, table, rid, repoch, ptype, payload, rest;
    f >> c.log_index >> c.term >> g >> s >> t >> cat >> table >> c.command_version >> c.shard_epoch >> c.bucket_id >>
        rid >> repoch >> c.request_sequence >> ptype >> payload;
    // The first test catches a missing field or a number that does not parse, the second a word
    // too many after the payload.
    if (!f || (f >> rest)) throw std::runtime_error("bad command line");
    auto u = MurreDmlLogUnfield;
    c.group_id = u(g);
    c.shard_id = u(s);
    c.tenant_id = u(t);
    c.catalog_id = u(cat);
    c.table_id = u(table);
    c.request_id = u(rid);
    c.request_epoch = u(repoch);
    c.payload_type = u(ptype);
    c.payload = u(payload);
    // Not part of the line: a command read back counts as applied at its own log index.
    c.applied_index = c.log_index;
    return c;
}

std::vector<MurreMultiRaftAppliedCommand> MurreReadDmlLog(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<MurreMultiRaftAppliedCommand> log;
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty()) continue;
        try {
            // One bad line rejects the whole log.
            log.push_back(MurreParseDmlLogLine(text));
        } catch (const std::runtime_error&) {
            throw std::runtime_error("bad line in " + path);
        }
    }
    return log;
}

void MurreWriteDmlShardMaps(const std::string& path, const std::vector<MurreShardMap>& maps) {
    std::ofstream out(path, std::ios::trunc);
    auto f = MurreDmlLogField;
    for (auto& m : maps) {
        out << "map " << f(m.tenant_id) << ' ' << f(m.catalog_id) << ' ' << f(m.table_id) << ' ' << m.shard_epoch << ' '
            << m.bucket_count << '\n';
        // With shard and group both "g1", bucket 0 gives "owner 0 x6731 x6731".
        for (auto& o : m.owners)
            out << "owner " << o.bucket_id << ' ' << f(o.shard_id) << ' ' << f(o.raft_group_id) << '\n';
        for (auto b : m.frozen_buckets) out << "frozen " << b << '\n';
    }
}

std::vector<MurreShardMap> MurreReadDmlShardMaps(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<MurreShardMap> maps;
    std::string text;
    auto u = MurreDmlLogUnfield;
    while (std::getline(in, text)) {
        std::istringstream f(text);
        std::string kind;
        f >> kind;
        if (kind == "map") {
            MurreShardMap m;
            std::string t, c, table;
            f >> t >> c >> table >> m.shard_epoch >> m.bucket_count;
            m.tenant_id = u(t);
            m.catalog_id = u(c);
            m.table_id = u(table);
            maps.push_back(std::move(m));
        } else if (kind == "owner" && !maps.empty()) {
            // The row joins the map read last, which is why the writer puts each map row ahead of
            // its owners. A row cut short leaves s or g empty, and the decoder throws on that.
            MurreVirtualBucketOwner o;
            std::string s, g;
            f >> o.bucket_id >> s >> g;
            o.shard_id = u(s);
            o.raft_group_id = u(g);
            maps.back().owners.push_back(std::move(o));
        } else if (kind == "frozen" && !maps.empty()) {
            std::uint64_t b = 0;
            f >> b;
            maps.back().frozen_buckets.push_back(b);
        }
    }
    return maps;
}

}  // namespace duckdb
