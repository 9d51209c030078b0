#pragma once
// One Raft log entry: term, value buffer, value type, timestamp and an optional CRC-32 of
// the value.
#include <cstdint>

#include "extensions/murre/raft/types/buffer.hpp"
#include "extensions/murre/raft/types/ptr.hpp"

namespace nuraft {

// Carried as one byte and passed on unchanged, so a code this build does not name survives a
// round trip through every codec.
enum class log_val_type : std::uint8_t {
    app_log = 1,
    conf = 2,
    cluster_server = 3,
    log_pack = 4,
    snp_sync_req = 5,
    custom = 6,
};

class log_entry : public std::enable_shared_from_this<log_entry> {
   public:
    // With `compute_crc`, no CRC given and a buffer present, the CRC of the buffer's bytes is
    // computed here and the entry then has one.
    log_entry(std::uint64_t term, ptr<buffer> buf, log_val_type type = log_val_type::app_log,
              std::uint64_t timestamp = 0, bool has_crc32 = false, std::uint32_t crc32 = 0, bool compute_crc = true);

    // An entry whose buffer, a copy of `size` bytes at `data`, lives in the entry's own
    // allocation: one allocation per decoded entry. The CRC is taken as given.
    static ptr<log_entry> with_inline_buffer(std::uint64_t term, const void* data, std::size_t size, log_val_type type,
                                             std::uint64_t timestamp, bool has_crc32, std::uint32_t crc32);

    log_entry(const log_entry&) = delete;
    log_entry& operator=(const log_entry&) = delete;

    std::uint64_t get_term() const { return term_; }
    void set_term(std::uint64_t term) { term_ = term; }
    log_val_type get_val_type() const { return type_; }
    bool is_buf_null() const { return buf_ == nullptr; }
    // Throws std::logic_error when the entry has no buffer.
    buffer& get_buf() const;
    ptr<buffer> get_buf_ptr() const;
    std::uint64_t get_timestamp() const { return timestamp_; }
    void set_timestamp(std::uint64_t ts) { timestamp_ = ts; }
    bool has_crc32() const { return has_crc32_; }
    std::uint32_t get_crc32() const { return crc32_; }

   private:
    class inline_tag {
        inline_tag() = default;
        friend class log_entry;
    };

   public:
    log_entry(inline_tag, std::uint64_t term, buffer* inline_buf, log_val_type type, std::uint64_t timestamp,
              bool has_crc32, std::uint32_t crc32);

   private:
    std::uint64_t term_;
    // Owning, or for an entry made by with_inline_buffer a non-owning pointer into this
    // entry's own allocation; get_buf_ptr then shares the entry's ownership.
    ptr<buffer> buf_;
    bool inline_buf_ = false;
    log_val_type type_;
    std::uint64_t timestamp_;
    bool has_crc32_;
    std::uint32_t crc32_;
};

}  // namespace nuraft
