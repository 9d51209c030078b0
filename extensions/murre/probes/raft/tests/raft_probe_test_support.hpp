/*
 * Lets a test plant a single fault in a working log store. LogDecorator owns the wrapped store and
 * passes calls to it, except where a test has set a hook, which then answers instead of the store.
 * A hook usually reaches the real operation through inner() and changes only its result or its
 * condition. Exists checks what a probe left on disk, and ErrorOf and TempDir are brought into the
 * namespace for the tests.
 */
#pragma once
// What the Raft probe tests share: the text of what a call throws, a scratch folder, and a log
// store decorator that breaks one contract of the store it wraps.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/testing/scoped.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/file_system.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"
#include "extensions/murre/tests/error_of.hpp"

namespace raft_probe_test {

using qm::testing::TempDir;

using murre_testing::ErrorOf;

// Looks at the path itself without following links, so a dangling link still counts as left
// behind. The error_code overload does not throw; a path whose status cannot be read is reported
// as absent.
inline bool Exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// Forwards every call; each hook, when set, replaces one operation.
class LogDecorator : public nuraft::log_store {
   public:
    // Takes ownership. The store must not be null by the time a call is forwarded, since no
    // forwarding method checks it.
    explicit LogDecorator(std::unique_ptr<nuraft::log_store> inner) : inner_(std::move(inner)) {}

    // An unset std::function tests false, and the call is then forwarded.
    std::function<std::uint64_t()> on_last_durable;
    std::function<nuraft::ptr<nuraft::log_entry>(std::uint64_t)> on_entry_at;
    std::function<void(std::uint64_t, nuraft::ptr<nuraft::log_entry>&)> on_write_at;
    std::function<nuraft::ptr<nuraft::buffer>(std::uint64_t, std::int32_t)> on_pack;
    std::function<void(std::uint64_t, nuraft::buffer&)> on_apply_pack;
    std::function<bool(std::uint64_t)> on_compact;
    std::function<std::uint64_t()> on_next_slot;

    // Bypasses the hooks, so a hook can call the real operation without calling itself. The
    // reference dies with the store when replace_inner is called.
    nuraft::log_store& inner() { return *inner_; }
    // For a decorator that rewrites the store underneath.
    void replace_inner(std::unique_ptr<nuraft::log_store> inner) { inner_ = std::move(inner); }

    std::uint64_t next_slot() const override { return on_next_slot ? on_next_slot() : inner_->next_slot(); }
    std::uint64_t start_index() const override { return inner_->start_index(); }
    nuraft::ptr<nuraft::log_entry> last_entry() const override { return inner_->last_entry(); }
    std::uint64_t append(nuraft::ptr<nuraft::log_entry>& entry) override { return inner_->append(entry); }
    void write_at(std::uint64_t index, nuraft::ptr<nuraft::log_entry>& entry) override {
        // The hook replaces the write entirely: unless it calls inner().write_at itself, nothing
        // is stored.
        on_write_at ? on_write_at(index, entry) : inner_->write_at(index, entry);
    }
    void end_of_append_batch(std::uint64_t start, std::uint64_t count) override {
        inner_->end_of_append_batch(start, count);
    }
    nuraft::ptr<std::vector<nuraft::ptr<nuraft::log_entry>>> log_entries(std::uint64_t start,
                                                                         std::uint64_t end) override {
        // Does not pass through on_entry_at, so a fault planted there is invisible to range reads.
        return inner_->log_entries(start, end);
    }
    nuraft::ptr<nuraft::log_entry> entry_at(std::uint64_t index) override {
        return on_entry_at ? on_entry_at(index) : inner_->entry_at(index);
    }
    std::uint64_t term_at(std::uint64_t index) override { return inner_->term_at(index); }
    nuraft::ptr<nuraft::buffer> pack(std::uint64_t index, std::int32_t count) override {
        return on_pack ? on_pack(index, count) : inner_->pack(index, count);
    }
    void apply_pack(std::uint64_t index, nuraft::buffer& pack) override {
        on_apply_pack ? on_apply_pack(index, pack) : inner_->apply_pack(index, pack);
    }
    bool compact(std::uint64_t last_log_index) override {
        return on_compact ? on_compact(last_log_index) : inner_->compact(last_log_index);
    }
    bool flush() override { return inner_->flush(); }
    std::uint64_t last_durable_index() override {
        return on_last_durable ? on_last_durable() : inner_->last_durable_index();
    }

   private:
    // May be null for a while when a hook swaps the store.
    std::unique_ptr<nuraft::log_store> inner_;
};

}  // namespace raft_probe_test
