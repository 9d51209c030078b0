// Byte forms of srv_config, cluster_config, srv_state, snapshot and snapshot_sync_req; the
// layouts are documented in their headers.
#include <stdexcept>
#include <unordered_set>

#include "extensions/murre/raft/types/cluster_config.hpp"
#include "extensions/murre/raft/types/snapshot.hpp"
#include "extensions/murre/raft/types/srv_state.hpp"

namespace nuraft {

namespace {

// Runs a reader over the whole buffer; a short read or bytes left over give null.
template <typename T, typename F>
ptr<T> decode_all(const buffer& buf, F&& read) {
    // Reads through a separate cursor from byte 0, so the buffer's own position neither matters
    // nor changes.
    auto in = buffer_serializer::reader(buf.data_begin(), buf.size());
    try {
        ptr<T> v = read(in);
        // Readers return null for a bad value and throw for a short one; both reach the caller as
        // null. Leftover bytes count as failure too, so a valid form followed by one extra byte is
        // refused.
        if (!v || in.remaining() != 0) return nullptr;
        return v;
    } catch (const std::overflow_error&) {
        // Only running out of bytes is turned into null; other exceptions, such as a failed
        // allocation, pass through.
        return nullptr;
    }
}

// Must match what put_str writes, a 4-byte length and then the text: "abc" takes 7 bytes.
constexpr std::size_t str_size(const std::string& s) {
    return 4 + s.size();
}

}  // namespace

// ---- srv_config

std::size_t srv_config::serialized_size() const {
    // Has to equal what serialize_to writes: too small and the write throws, too large and the
    // spare zero bytes make deserialize return null. Endpoint "a:1" with an empty aux gives 4 + 4
    // + 7 + 4 + 1 + 4 = 24.
    return 4 + 4 + str_size(endpoint_) + str_size(aux_) + 1 + 4;
}

void srv_config::serialize_to(buffer_serializer& out) const {
    out.put_i32(id_);
    out.put_i32(dc_id_);
    out.put_str(endpoint_);
    out.put_str(aux_);
    out.put_u8((learner_ ? flag_learner : 0) | (new_joiner_ ? flag_new_joiner : 0));
    out.put_i32(priority_);
}

ptr<buffer> srv_config::serialize() const {
    ptr<buffer> b = buffer::alloc(serialized_size());
    buffer_serializer out(*b);
    serialize_to(out);
    return b;
}

// Reads the fields in the order serialize_to writes them and leaves the cursor just after them, so
// cluster_config can read servers back to back.
ptr<srv_config> srv_config::read_from(buffer_serializer& in) {
    std::int32_t id = in.get_i32();
    std::int32_t dc = in.get_i32();
    std::string endpoint = in.get_str();
    std::string aux = in.get_str();
    std::uint8_t flags = in.get_u8();
    std::int32_t priority = in.get_i32();
    // Refuses flag bits without a meaning here instead of dropping them: 3 sets both flags, 4
    // gives null.
    if (flags & ~(flag_learner | flag_new_joiner)) return nullptr;
    auto s = cs_new<srv_config>(id, dc, std::move(endpoint), std::move(aux), (flags & flag_learner) != 0, priority);
    s->set_new_joiner((flags & flag_new_joiner) != 0);
    return s;
}

ptr<srv_config> srv_config::deserialize(const buffer& buf) {
    return decode_all<srv_config>(buf, [](buffer_serializer& in) { return read_from(in); });
}

// ---- cluster_config

ptr<srv_config> cluster_config::get_server(std::int32_t id) const {
    // get_servers hands out the list for editing, so an entry may be null and is skipped.
    for (const auto& s : servers_)
        if (s && s->get_id() == id) return s;
    return nullptr;
}

ptr<buffer> cluster_config::serialize() const {
    std::size_t n = 1 + 8 + 8 + str_size(user_ctx_) + 4;
    for (const auto& s : servers_) {
        // Checked in the sizing pass, before anything is allocated, so the writing loop below can
        // dereference every entry.
        if (!s) throw std::invalid_argument("cluster_config holds a null server");
        n += s->serialized_size();
    }
    ptr<buffer> b = buffer::alloc(n);
    buffer_serializer out(*b);
    out.put_u8(format_version);
    out.put_u64(log_idx_);
    out.put_u64(prev_log_idx_);
    out.put_str(user_ctx_);
    out.put_u32(static_cast<std::uint32_t>(servers_.size()));
    for (const auto& s : servers_) s->serialize_to(out);
    return b;
}

ptr<cluster_config> cluster_config::deserialize(const buffer& buf) {
    return decode_all<cluster_config>(buf, [](buffer_serializer& in) -> ptr<cluster_config> {
        if (in.get_u8() != format_version) return nullptr;
        std::uint64_t log_idx = in.get_u64();
        std::uint64_t prev = in.get_u64();
        std::string ctx = in.get_str();
        std::uint32_t count = in.get_u32();
        // Bounds the count before the loop, so a corrupt number cannot drive a long run of reads
        // and allocations.
        if (count > max_servers) return nullptr;
        auto c = cs_new<cluster_config>(log_idx, prev);
        c->set_user_ctx(std::move(ctx));
        std::unordered_set<std::int32_t> ids;
        for (std::uint32_t i = 0; i < count; ++i) {
            ptr<srv_config> s = srv_config::read_from(in);
            // insert reports false for an id already seen, so ids 1, 2, 1 fail at the third
            // server. The null test must come first because the other two dereference `s`.
            if (!s || s->get_id() <= 0 || !ids.insert(s->get_id()).second) return nullptr;
            c->get_servers().push_back(std::move(s));
        }
        return c;
    });
}

// ---- srv_state

namespace {
// Separate bits, so the flags combine in one byte: timer and receiving together give 5.
constexpr std::uint8_t state_timer = 1, state_catching_up = 2, state_receiving = 4;
}

ptr<buffer> srv_state::serialize() const {
    ptr<buffer> b = buffer::alloc(serialized_size);
    buffer_serializer out(*b);
    out.put_u8(format_version);
    out.put_u64(term_);
    out.put_i32(voted_for_);
    out.put_u8((election_timer_allowed_ ? state_timer : 0) | (catching_up_ ? state_catching_up : 0) |
               (receiving_snapshot_ ? state_receiving : 0));
    return b;
}

ptr<srv_state> srv_state::deserialize(const buffer& buf) {
    // The size alone selects the form, since the legacy one has no version byte, only the term and
    // the vote. Its missing flags are filled in as election timer allowed, not catching up and not
    // receiving.
    if (buf.size() == legacy_size) {
        return decode_all<srv_state>(buf, [](buffer_serializer& in) {
            std::uint64_t term = in.get_u64();
            std::int32_t vote = in.get_i32();
            return cs_new<srv_state>(term, vote, true, false, false);
        });
    }
    if (buf.size() != serialized_size) return nullptr;
    return decode_all<srv_state>(buf, [](buffer_serializer& in) -> ptr<srv_state> {
        if (in.get_u8() != format_version) return nullptr;
        std::uint64_t term = in.get_u64();
        std::int32_t vote = in.get_i32();
        std::uint8_t flags = in.get_u8();
        // As in srv_config, an undefined flag bit makes the whole state unreadable rather than
        // being ignored.
        if (flags & ~(state_timer | state_catching_up | state_receiving)) return nullptr;
        return cs_new<srv_state>(term, vote, (flags & state_timer) != 0, (flags & state_catching_up) != 0,
                                 (flags & state_receiving) != 0);
    });
}

// ---- snapshot

ptr<buffer> snapshot::serialize() const {
    // A missing configuration is written as length 0. That cannot be confused with a real one,
    // whose form takes at least 1 + 8 + 8 + 4 + 4 = 25 bytes.
    ptr<buffer> conf = last_config_ ? last_config_->serialize() : nullptr;
    std::size_t conf_size = conf ? conf->size() : 0;
    ptr<buffer> b = buffer::alloc(1 + 1 + 8 + 8 + 8 + 4 + conf_size);
    buffer_serializer out(*b);
    out.put_u8(format_version);
    out.put_u8(type_);
    out.put_u64(last_log_idx_);
    out.put_u64(last_log_term_);
    out.put_u64(size_);
    out.put_bytes(conf ? conf->data_begin() : nullptr, conf_size);
    return b;
}

namespace {
ptr<snapshot> read_snapshot(buffer_serializer& in) {
    if (in.get_u8() != snapshot::format_version) return nullptr;
    std::uint8_t t = in.get_u8();
    // Validates the raw byte before it is cast to the enum at the end.
    if (t != snapshot::raw_binary && t != snapshot::logical_object) return nullptr;
    std::uint64_t idx = in.get_u64();
    std::uint64_t term = in.get_u64();
    std::uint64_t size = in.get_u64();
    std::size_t conf_size = 0;
    const byte* conf_bytes = in.get_bytes(conf_size);
    ptr<cluster_config> conf;
    if (conf_size) {
        // The nested form must fill its length prefix exactly, because deserialize refuses
        // leftover bytes. The temporary copy may die after this statement, as the configuration
        // holds its own strings.
        conf = cluster_config::deserialize(*buffer::from_bytes(conf_bytes, conf_size));
        if (!conf) return nullptr;
    }
    return cs_new<snapshot>(idx, term, std::move(conf), size, static_cast<snapshot::type>(t));
}
}  // namespace

ptr<snapshot> snapshot::deserialize(const buffer& buf) {
    return decode_all<snapshot>(buf, read_snapshot);
}

// ---- snapshot_sync_req

ptr<buffer> snapshot_sync_req::serialize() const {
    if (!snapshot_ || !data_) throw std::invalid_argument("snapshot_sync_req needs a snapshot and data");
    ptr<buffer> snp = snapshot_->serialize();
    // The fixed fields take 1 + 4 + 8 + 1 + 4 = 18 bytes; the snapshot form and the data add their
    // own sizes.
    ptr<buffer> b = buffer::alloc(1 + 4 + snp->size() + 8 + 1 + 4 + data_->size());
    buffer_serializer out(*b);
    out.put_u8(format_version);
    out.put_bytes(snp->data_begin(), snp->size());
    out.put_u64(obj_id_);
    out.put_u8(done_ ? 1 : 0);
    out.put_bytes(data_->data_begin(), data_->size());
    return b;
}

ptr<snapshot_sync_req> snapshot_sync_req::deserialize(const buffer& buf) {
    return decode_all<snapshot_sync_req>(buf, [](buffer_serializer& in) -> ptr<snapshot_sync_req> {
        if (in.get_u8() != format_version) return nullptr;
        std::size_t snp_size = 0;
        const byte* snp_bytes = in.get_bytes(snp_size);
        ptr<snapshot> snp = snapshot::deserialize(*buffer::from_bytes(snp_bytes, snp_size));
        if (!snp) return nullptr;
        std::uint64_t obj = in.get_u64();
        std::uint8_t done = in.get_u8();
        // Accepts only the two values serialize writes, so a byte of 2 is an error rather than
        // true.
        if (done > 1) return nullptr;
        std::size_t data_size = 0;
        const byte* data = in.get_bytes(data_size);
        // Copies the data out, so the request does not depend on `buf` staying alive. Zero bytes
        // give an empty buffer, not null, which serialize would refuse.
        return cs_new<snapshot_sync_req>(std::move(snp), obj, buffer::from_bytes(data, data_size), done == 1);
    });
}

}  // namespace nuraft
