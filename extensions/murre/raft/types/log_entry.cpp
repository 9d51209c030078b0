/*
 * Builds log entries in two layouts: one that holds a separately allocated buffer, and one whose
 * buffer sits in the entry's own allocation. inline_buf_ records which, and get_buf_ptr() consults
 * it to hand out a pointer that keeps the right memory alive.
 */
#include "extensions/murre/raft/types/log_entry.hpp"

#include <stdexcept>

#include "extensions/murre/raft/types/crc32.hpp"
#include "extensions/murre/raft/types/tail_alloc.hpp"

namespace nuraft {

log_entry::log_entry(std::uint64_t term, ptr<buffer> buf, log_val_type type, std::uint64_t timestamp, bool has_crc32,
                     std::uint32_t crc32, bool compute_crc)
    : term_(term), buf_(std::move(buf)), type_(type), timestamp_(timestamp), has_crc32_(has_crc32), crc32_(crc32) {
    // Tests buf_ because the parameter has been moved from by now. A CRC passed in is kept as it
    // is.
    if (compute_crc && !has_crc32_ && buf_) {
        crc32_ = crc32_ieee(buf_->data_begin(), buf_->size());
        has_crc32_ = true;
    }
}

log_entry::log_entry(inline_tag, std::uint64_t term, buffer* inline_buf, log_val_type type, std::uint64_t timestamp,
                     bool has_crc32, std::uint32_t crc32)
    : term_(term),
      buf_(ptr<buffer>(), inline_buf),
      inline_buf_(true),
      type_(type),
      timestamp_(timestamp),
      has_crc32_(has_crc32),
      crc32_(crc32) {}

ptr<log_entry> log_entry::with_inline_buffer(std::uint64_t term, const void* data, std::size_t size, log_val_type type,
                                             std::uint64_t timestamp, bool has_crc32, std::uint32_t crc32) {
    std::byte* tail = nullptr;
    struct maker : log_entry {
        maker(std::byte** t, std::size_t n, std::uint64_t term, log_val_type type, std::uint64_t ts, bool has,
              std::uint32_t crc, const void* src)
            : log_entry(inline_tag{}, term, buffer::construct_at(*t, n, src), type, ts, has, crc) {}
    };
    // Passes the address of tail, not its value: the memory exists only once allocate_shared has
    // allocated, and the maker's constructor reads it after that.
    return std::allocate_shared<maker>(detail::tail_alloc<maker>(buffer::inline_footprint(size), &tail), &tail, size,
                                       term, type, timestamp, has_crc32, crc32, data);
}

buffer& log_entry::get_buf() const {
    if (!buf_) throw std::logic_error("log_entry has no buffer");
    return *buf_;
}

ptr<buffer> log_entry::get_buf_ptr() const {
    if (!inline_buf_) return buf_;
    // buf_ owns nothing here, so a plain copy would dangle once the entry dies; the aliasing
    // pointer counts as a reference to the entry.
    return ptr<buffer>(shared_from_this(), buf_.get());
}

}  // namespace nuraft
