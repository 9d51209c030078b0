/*
 * Turns client operations into log entry text and log entries into hashes that can be compared.
 */
#include "extensions/murre/testing/sim/kv_payload.hpp"

#include "common/fnv1a.hpp"

namespace murre::sim {

std::string encode_client_op(const ClientOp& op) {
    switch (op.kind) {
        case ClientOp::put:
            return "P " + std::to_string(op.id) + " " + op.key + " " + std::to_string(op.a);
        case ClientOp::cas:
            return "C " + std::to_string(op.id) + " " + op.key + " " + std::to_string(op.a) + " " +
                   std::to_string(op.b);
        case ClientOp::get:
            return "B " + std::to_string(op.id) + " " + op.key;
    }
    return "";
}

// The term is left out, so equal payloads in two terms share a digest. An entry without a buffer
// is hashed by its type alone.
std::uint64_t entry_digest(const nuraft::log_entry& e) {
    qm::Fnv1a64 h;
    h.add_u64(static_cast<std::uint64_t>(e.get_val_type()));
    if (!e.is_buf_null()) h.add(e.get_buf().view());
    return h.value();
}

}  // namespace murre::sim
