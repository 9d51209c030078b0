// Random damage to valid encodings: every decoder must refuse or decode, never crash or
// over-read (run under AddressSanitizer), and whatever decodes must re-encode stably.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "extensions/murre/raft/types/pack_codec.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"

using namespace nuraft;

namespace {

constexpr int kMutations = 10000;

// Applies one to four random edits to a copy. The position is drawn afresh for each edit because
// earlier edits change the length; a string cut to nothing can still grow again through the insert
// case.
std::string mutate(std::mt19937_64& rng, std::string s) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        // A remainder by zero would be undefined, so an empty string uses position 0.
        const std::size_t at = s.empty() ? 0 : rng() % s.size();
        switch (rng() % 6) {
            case 0:  // flip a byte
                if (!s.empty()) s[at] = static_cast<char>(rng());
                break;
            case 1:  // cut
                s.resize(at);
                break;
            case 2:  // insert
                s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(rng()));
                break;
            case 3:  // an extreme 32-bit value, as a length field would hold
                if (s.size() >= 4) {
                    const std::uint32_t v[] = {0, 1, 0x7fffffffu, 0xffffffffu, 16777216u, 16777217u};
                    // The last start position is size - 4, so p + 3 stays inside the string; with
                    // exactly four bytes p is 0.
                    const std::size_t p = rng() % (s.size() - 3);
                    for (int k = 0; k < 4; ++k) s[p + k] = static_cast<char>(v[rng() % 6] >> (8 * k));
                }
                break;
            case 4:  // drop a byte
                if (!s.empty()) s.erase(s.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            default:  // duplicate a tail
                s += s.substr(at);
                break;
        }
    }
    return s;
}

// Runs `decode` over mutations of every sample; it may only fail with a runtime error.
void hammer(const std::vector<std::string>& samples, const std::function<void(const std::string&)>& decode) {
    // The seed is fixed, so the mutation number in a failure message identifies the same input on
    // the next run.
    std::mt19937_64 rng(20240613);
    for (int i = 0; i < kMutations; ++i) {
        const std::string input = mutate(rng, samples[i % samples.size()]);
        try {
            decode(input);
        } catch (const std::runtime_error&) {
        } catch (const std::exception& e) {
            // The runtime_error handler comes first because that type derives from std::exception.
            // Others, such as std::bad_alloc or std::out_of_range, land here, and FAIL() ends the
            // loop.
            FAIL() << "mutation " << i << " threw " << e.what();
        }
    }
}

ptr<req_msg> sample_request(int entries) {
    // Entry i carries 3 * i bytes, so three entries have payloads of 0, 3 and 6 bytes and an empty
    // payload is covered too.
    auto r = cs_new<req_msg>(8, msg_type::append_entries_request, 1, 3, 7, 43, 42);
    for (int i = 0; i < entries; ++i)
        r->log_entries().push_back(cs_new<log_entry>(8, buffer::from_string(std::string(i * 3, 'e'))));
    return r;
}

TEST(RaftCodecMutations, Envelopes) {
    std::vector<std::string> reqs = {duckdb::SerializeMurreRaftRequest(sample_request(0)),
                                     duckdb::SerializeMurreRaftRequest(sample_request(3))};
    hammer(reqs, [](const std::string& in) {
        auto dec = duckdb::DeserializeMurreRaftRequest(in);
        std::string again = duckdb::SerializeMurreRaftRequest(dec);
        // A damaged input may decode to something whose encoding differs from it, so it is not
        // compared with the input. The first re-encoding must instead come back unchanged from
        // another decode and encode. ASSERT_EQ leaves just this lambda; hammer goes on with the
        // next mutation.
        ASSERT_EQ(duckdb::SerializeMurreRaftRequest(duckdb::DeserializeMurreRaftRequest(again)), again);
    });
    auto resp = cs_new<resp_msg>(10, msg_type::append_entries_response, 3, 1, 44, true);
    resp->set_ctx(buffer::from_string("response-context"));
    hammer({duckdb::SerializeMurreRaftResponse(resp)}, [](const std::string& in) {
        auto dec = duckdb::DeserializeMurreRaftResponse(in);
        std::string again = duckdb::SerializeMurreRaftResponse(dec);
        ASSERT_EQ(duckdb::SerializeMurreRaftResponse(duckdb::DeserializeMurreRaftResponse(again)), again);
    });
}

TEST(RaftCodecMutations, ConfigsStatesSnapshotsAndPacks) {
    cluster_config c(3, 2);
    c.set_user_ctx("u");
    c.get_servers().push_back(cs_new<srv_config>(1, 0, "a", "n0", false, 1));
    c.get_servers().push_back(cs_new<srv_config>(2, 0, "b", "n1", true, 0));
    // The bytes are copied into a string because the view must not outlive the temporary buffer
    // that serialize() returns.
    const std::string conf(c.serialize()->view());
    hammer({conf}, [](const std::string& in) {
        // A null result counts as a refusal. Whatever is accepted must re-encode to exactly the
        // input, so a decoder that ignored trailing or altered bytes would fail here.
        if (auto d = cluster_config::deserialize(*buffer::from_string(in))) {
            ASSERT_EQ(d->serialize()->view(), in);
        }
    });
    hammer({std::string(srv_state(9, 2).serialize()->view()), std::string(12, '\x01')}, [](const std::string& in) {
        if (auto d = srv_state::deserialize(*buffer::from_string(in))) {
            // The check is on size, not equality: a 12-byte sample is fed in as well, while an
            // encoded state must have at least 13 bytes.
            ASSERT_GE(d->serialize()->size(), 13u);
        }
    });
    auto snp = cs_new<snapshot>(10, 2, cluster_config::deserialize(*buffer::from_string(conf)), 5);
    snapshot_sync_req req(snp, 1, buffer::from_string("data"), false);
    hammer({std::string(snp->serialize()->view()), std::string(req.serialize()->view())}, [](const std::string& in) {
        // Both decoders run on both kinds of input, so each is also tried on the other's encoding.
        auto b = buffer::from_string(in);
        if (auto d = snapshot::deserialize(*b)) {
            ASSERT_EQ(d->serialize()->view(), in);
        }
        if (auto d = snapshot_sync_req::deserialize(*b)) {
            ASSERT_EQ(d->serialize()->view(), in);
        }
    });
    std::vector<ptr<log_entry>> entries = {cs_new<log_entry>(1, buffer::from_string("x")),
                                           cs_new<log_entry>(2, buffer::from_string("yz"))};
    hammer({std::string(duckdb::MurreEncodeRaftLogPack(5, entries)->view())}, [](const std::string& in) {
        auto d = duckdb::MurreDecodeRaftLogPack(5, *buffer::from_string(in));
        // A record takes at least 38 bytes: 4 for its length and 34 for its fixed fields. The
        // undamaged sample has 4 + 39 + 40 = 83 bytes, and 83 / 38 = 2 entries. A damaged count
        // must not yield more entries than the input has room for.
        ASSERT_LE(d.size(), in.size() / 38);
    });
}

}  // namespace
