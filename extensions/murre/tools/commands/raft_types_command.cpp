// raft-types: the Raft value types and the Raft-over-Murre envelope from the command line.
//   envelope req|resp KEY=VALUE...   prints the envelope as hex
//   decode-req|decode-resp HEX       prints the fields, or the decoder's error text
//   state decode HEX                 prints a server state record, or a refusal
//   crc TEXT                         prints the CRC-32 of the text's bytes
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "common/hex.hpp"
#include "extensions/murre/tools/commands/murre_tool_commands.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"

namespace {

using namespace nuraft;

// entry may be given many times and its order matters, so those values go into a list. Other keys
// go into a map, where a repeated key keeps its last value.
struct Args {
    std::map<std::string, std::string> kv;
    std::vector<std::string> entries;
};

// Splits at the first equals sign, so a value may contain more of them: ctx=a=b gives the key ctx
// and the value a=b. Words before from belong to the caller and are not looked at.
bool parse_kv(const std::vector<std::string>& args, std::size_t from, Args& out) {
    for (std::size_t i = from; i < args.size(); ++i) {
        auto eq = args[i].find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "expected KEY=VALUE: %s\n", args[i].c_str());
            return false;
        }
        std::string k = args[i].substr(0, eq), v = args[i].substr(eq + 1);
        if (k == "entry")
            out.entries.push_back(v);
        else
            out.kv[k] = v;
    }
    return true;
}

// Takes an integer field out of the arguments; a missing key gives 0.
template <typename T>
bool take(Args& a, const char* key, T& out) {
    auto it = a.kv.find(key);
    // Set before the lookup so that a missing key yields 0, and so that a failed parse, which
    // leaves its target alone, does not keep an older value.
    out = 0;
    if (it == a.kv.end()) return true;
    // Copied because the erase below destroys the string. Erasing marks the key as used:
    // no_leftovers reports whatever is still in the map.
    const std::string v = it->second;
    a.kv.erase(it);
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // Refuses trailing text, an empty value and a number outside the range of T; src=3000000000
    // fails because src is a signed 32-bit field.
    if (ec != std::errc() || p != v.data() + v.size()) {
        std::fprintf(stderr, "%s: not a number: %s\n", key, v.c_str());
        return false;
    }
    return true;
}

// Must run after the take calls, when what remains is a misspelled or unsupported key. All such
// keys are printed before the result is returned.
bool no_leftovers(const Args& a) {
    for (const auto& [k, v] : a.kv) std::fprintf(stderr, "unknown field: %s\n", k.c_str());
    return a.kv.empty();
}

// Args comes by value because take consumes its map. The chain of tests stops at the first bad
// number, and no_leftovers stands last because the known keys have to be gone by then.
int encode_request(Args a) {
    int type = 0;
    std::int32_t src = 0, dst = 0;
    std::uint64_t term = 0, llt = 0, lli = 0, ci = 0;
    if (!take(a, "type", type) || !take(a, "src", src) || !take(a, "dst", dst) || !take(a, "term", term) ||
        !take(a, "last_log_term", llt) || !take(a, "last_log_idx", lli) || !take(a, "commit_idx", ci) ||
        !no_leftovers(a))
        return 2;
    auto req = cs_new<req_msg>(term, static_cast<msg_type>(type), src, dst, llt, lli, ci);
    // The entries take the term of the request itself; the command line has no separate term for
    // them.
    for (const auto& text : a.entries) req->log_entries().push_back(cs_new<log_entry>(term, buffer::from_string(text)));
    std::printf("%s\n", qm::hex::encode(duckdb::SerializeMurreRaftRequest(req)).c_str());
    return 0;
}

int encode_response(Args a) {
    int type = 0, accepted = 0;
    std::int32_t src = 0, dst = 0, code = 0;
    std::uint64_t term = 0, next = 0;
    std::int64_t hint = 0;
    // Held apart from the numeric fields so that absence can be told from an empty value: without
    // ctx the response gets no context at all, while ctx= attaches one of zero length.
    std::optional<std::string> ctx;
    if (auto it = a.kv.find("ctx"); it != a.kv.end()) {
        ctx = it->second;
        a.kv.erase(it);
    }
    // A response carries no log entries, so an entry= argument ends in exit code 2 instead of
    // being dropped unnoticed.
    if (!take(a, "type", type) || !take(a, "src", src) || !take(a, "dst", dst) || !take(a, "term", term) ||
        !take(a, "next_idx", next) || !take(a, "hint", hint) || !take(a, "accepted", accepted) ||
        !take(a, "result_code", code) || !no_leftovers(a) || !a.entries.empty())
        return 2;
    auto resp = cs_new<resp_msg>(term, static_cast<msg_type>(type), src, dst, next, accepted != 0);
    resp->set_next_batch_size_hint_in_bytes(hint);
    resp->set_result_code(static_cast<cmd_result_code>(code));
    if (ctx) resp->set_ctx(buffer::from_string(*ctx));
    std::printf("%s\n", qm::hex::encode(duckdb::SerializeMurreRaftResponse(resp)).c_str());
    return 0;
}

// Prints the complaint itself, so a caller has only to turn an empty result into exit code 2.
std::optional<std::string> unhex(const std::string& h) {
    auto b = qm::hex::decode(h);
    if (!b) std::fprintf(stderr, "not hex: %s\n", h.c_str());
    return b;
}

// An exception from the decoder is not handled here; it passes up to raft_types_cmd, which prints
// its text and returns 1. decode_response relies on the same path.
int decode_request(const std::string& bytes) {
    auto r = duckdb::DeserializeMurreRaftRequest(bytes);
    std::printf(
        "type=%d (%s) src=%d dst=%d term=%llu last_log_term=%llu last_log_idx=%llu commit_idx=%llu entries=%zu\n",
        static_cast<int>(r->get_type()), duckdb::MurreNuRaftMessageTypeName(static_cast<int>(r->get_type())).c_str(),
        r->get_src(), r->get_dst(), static_cast<unsigned long long>(r->get_term()),
        static_cast<unsigned long long>(r->get_last_log_term()), static_cast<unsigned long long>(r->get_last_log_idx()),
        static_cast<unsigned long long>(r->get_commit_idx()), r->log_entries().size());
    for (const auto& e : r->log_entries()) {
        const buffer& b = e->get_buf();
        // The data is shown as hex with its explicit size because an entry may hold arbitrary
        // bytes, including zeros that would end a C string early.
        std::printf("entry term=%llu type=%d timestamp=%llu has_crc=%d crc=%08x data=%s\n",
                    static_cast<unsigned long long>(e->get_term()), static_cast<int>(e->get_val_type()),
                    static_cast<unsigned long long>(e->get_timestamp()), e->has_crc32() ? 1 : 0, e->get_crc32(),
                    qm::hex::encode(b.data_begin(), b.size()).c_str());
    }
    return 0;
}

int decode_response(const std::string& bytes) {
    auto r = duckdb::DeserializeMurreRaftResponse(bytes);
    const auto& ctx = r->get_ctx();
    std::printf("type=%d (%s) src=%d dst=%d term=%llu next_idx=%llu hint=%lld accepted=%d result_code=%d ctx=%s\n",
                static_cast<int>(r->get_type()),
                duckdb::MurreNuRaftMessageTypeName(static_cast<int>(r->get_type())).c_str(), r->get_src(), r->get_dst(),
                static_cast<unsigned long long>(r->get_term()), static_cast<unsigned long long>(r->get_next_idx()),
                static_cast<long long>(r->get_next_batch_size_hint_in_bytes()), r->get_accepted() ? 1 : 0,
                static_cast<int>(r->get_result_code()),
                ctx ? qm::hex::encode(ctx->data_begin(), ctx->size()).c_str() : "none");
    return 0;
}

int decode_state(const std::string& bytes) {
    // The temporary buffer lives until the end of this statement, which covers the whole read by
    // deserialize.
    auto s = srv_state::deserialize(*buffer::from_string(bytes));
    if (!s) {
        // A refusal is a result of the command, so it goes to stdout with exit code 1. Text that
        // is not hex has already ended with 2 in the caller.
        std::printf("refused: not a server state record (%zu bytes)\n", bytes.size());
        return 1;
    }
    std::printf("term=%llu voted_for=%d election_timer_allowed=%d catching_up=%d receiving_snapshot=%d\n",
                static_cast<unsigned long long>(s->get_term()), s->get_voted_for(), s->is_election_timer_allowed(),
                s->is_catching_up(), s->is_receiving_snapshot());
    return 0;
}

// Exit code 2 stands for wrong arguments and 1 for input that was refused or an error on the way.
// A known command with the wrong number of words matches no branch and reaches the final return.
// The catch prints to stdout because the decoder's error text is the answer that the decode
// commands are asked for.
int raft_types_cmd(const std::vector<std::string>& args) {
    if (args.empty()) return 2;
    const std::string& what = args[0];
    try {
        if (what == "envelope" && args.size() >= 2) {
            Args a;
            if (!parse_kv(args, 2, a)) return 2;
            if (args[1] == "req") return encode_request(std::move(a));
            if (args[1] == "resp") return encode_response(std::move(a));
            return 2;
        }
        if ((what == "decode-req" || what == "decode-resp") && args.size() == 2) {
            auto bytes = unhex(args[1]);
            if (!bytes) return 2;
            return what == "decode-req" ? decode_request(*bytes) : decode_response(*bytes);
        }
        if (what == "state" && args.size() == 3 && args[1] == "decode") {
            auto bytes = unhex(args[2]);
            if (!bytes) return 2;
            return decode_state(*bytes);
        }
        if (what == "crc" && args.size() == 2) {
            std::printf("%08x\n", crc32_ieee(args[1].data(), args[1].size()));
            return 0;
        }
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        return 1;
    }
    return 2;
}

}  // namespace

namespace duckdb {

int MurreRaftTypesCommand(const std::vector<std::string>& args) {
    return ::raft_types_cmd(args);
}

}  // namespace duckdb
