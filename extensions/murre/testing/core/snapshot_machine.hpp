/*
 * Folds every entry and configuration change into one digest, so machines that applied the same
 * sequence end with equal digests. The whole state is 16 bytes, the applied index and then the
 * digest. create_snapshot captures them, read_logical_snp_obj hands them out in pieces,
 * save_logical_snp_obj gathers the pieces on the receiver and apply_snapshot takes them over. One
 * mutex guards the state, the kept snapshot and the received bytes.
 */
#pragma once
// A state machine whose state is a running digest of what it applied, with logical-object
// snapshots of it cut into objects of `object_size` bytes, for tests. Switches make an
// install fail or hold back create_snapshot's completion.
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "common/fnv1a.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"

namespace nuraft::testing {

class SnapshotMachine final : public state_machine {
   public:
    std::size_t object_size = 4;
    bool fail_apply = false;
    bool hold_done = false;  // create_snapshot keeps its completion in `held`
    std::function<void()> held;
    int applied_snapshots = 0;
    bool keeps_sends = false;  // a send goes on with its snapshot once a newer one is made

    ptr<buffer> commit(std::uint64_t idx, buffer& data) override {
        std::lock_guard lk(mu_);
        step(idx, data.view());
        return nullptr;
    }
    void commit_config(std::uint64_t idx, ptr<cluster_config>&) override {
        std::lock_guard lk(mu_);
        // Only the index and a fixed word enter the digest; the content of the configuration does
        // not.
        step(idx, "conf");
    }
    std::uint64_t last_commit_index() override {
        std::lock_guard lk(mu_);
        return applied_;
    }
    std::uint64_t digest() {
        std::lock_guard lk(mu_);
        return digest_;
    }
    ptr<snapshot> last_snapshot() override {
        std::lock_guard lk(mu_);
        return snp_;
    }
    void create_snapshot(snapshot& s, async_result<bool>::handler_type& done) override {
        std::unique_lock lk(mu_);
        // The state exists only for the index applied last, so a snapshot of any other index is
        // refused through done.
        if (s.get_last_log_idx() != applied_) {
            lk.unlock();
            bool no = false;
            ptr<std::exception> err;
            return done(no, err);
        }
        auto made = cs_new<snapshot>(s.get_last_log_idx(), s.get_last_log_term(), s.get_last_config(), 16,
                                     snapshot::logical_object);
        // Captured now, so entries applied while the completion is held do not leak into the
        // snapshot.
        std::string bytes = state_bytes();
        auto finish = [this, made, bytes, done]() mutable {
            {
                std::lock_guard g(mu_);
                snp_ = made;
                snp_bytes_ = bytes;
            }
            bool ok = true;
            ptr<std::exception> err;
            done(ok, err);
        };
        // finish locks mu_ itself and std::mutex is not recursive, so calling it with the lock
        // held would deadlock.
        lk.unlock();
        if (hold_done)
            held = finish;
        else
            finish();
    }
    int read_logical_snp_obj(snapshot& s, void*& ctx, std::uint64_t obj_id, ptr<buffer>& out, bool& is_last) override {
        std::lock_guard lk(mu_);
        // With keeps_sends, a send reads the snapshot it started with to the end.
        auto* kept = static_cast<std::pair<std::uint64_t, std::string>*>(ctx);
        if (!kept || kept->first != s.get_last_log_idx()) {
            if (!snp_ || s.get_last_log_idx() != snp_->get_last_log_idx()) return -1;
            // The first read copies the bytes into ctx, which owns them until free_user_snp_ctx
            // deletes them.
            if (keeps_sends && !kept)
                ctx = kept = new std::pair<std::uint64_t, std::string>(s.get_last_log_idx(), snp_bytes_);
        }
        const std::string& bytes = kept ? kept->second : snp_bytes_;
        // With 4-byte objects, id 3 starts at 12 and is the last, since 12 + 4 reaches 16; id 4
        // starts at 16 and gives -1.
        const std::size_t at = obj_id * object_size;
        if (at >= bytes.size()) return -1;
        out = buffer::from_string(bytes.substr(at, object_size));
        is_last = at + object_size >= bytes.size();
        return static_cast<int>(out->size());
    }
    void free_user_snp_ctx(void*& ctx) override {
        delete static_cast<std::pair<std::uint64_t, std::string>*>(ctx);
        ctx = nullptr;
    }
    void save_logical_snp_obj(snapshot&, std::uint64_t& obj_id, buffer& data, bool is_first, bool) override {
        std::lock_guard lk(mu_);
        // Drops what an earlier, unfinished transfer left behind.
        if (is_first) received_.clear();
        received_ += data.view();
        // Tells the sender which object to send next.
        ++obj_id;
    }
    bool apply_snapshot(snapshot& s) override {
        std::lock_guard lk(mu_);
        // A lost piece shows in the length: three of four 4-byte objects make 12 bytes, and the
        // install is refused.
        if (fail_apply || received_.size() != 16) return false;
        std::memcpy(&applied_, received_.data(), 8);
        std::memcpy(&digest_, received_.data() + 8, 8);
        if (applied_ != s.get_last_log_idx()) return false;
        snp_ = cs_new<snapshot>(s);
        snp_bytes_ = received_;
        ++applied_snapshots;
        return true;
    }

   private:
    void step(std::uint64_t idx, std::string_view bytes) {
        qm::Fnv1a64 h;
        // The old digest goes in first, so the result depends on the order of the entries as well
        // as their content.
        h.add_u64(digest_);
        h.add_u64(idx);
        h.add(bytes);
        digest_ = h.value();
        applied_ = idx;
    }
    std::string state_bytes() const {
        std::string out(16, '\0');
        std::memcpy(out.data(), &applied_, 8);
        std::memcpy(out.data() + 8, &digest_, 8);
        return out;
    }

    std::mutex mu_;
    std::uint64_t applied_ = 0;
    std::uint64_t digest_ = qm::Fnv1a64::offset_basis;
    ptr<snapshot> snp_;
    std::string snp_bytes_;
    std::string received_;
};

}  // namespace nuraft::testing
