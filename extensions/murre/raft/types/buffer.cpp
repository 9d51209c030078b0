/*
 * Byte storage with a cursor, plus a serializer that keeps its own cursor over memory it does not
 * own. Multi-byte fields go through store_le and load_le, which fix the little-endian layout. In
 * buffer, field access reserves its bytes through advance; in buffer_serializer, reads use take
 * and writes use take_for_write, which first refuses a read-only view. These helpers check the
 * space before moving the cursor, so a failed step leaves it where it was. Both cursors stay at or
 * below the size, and the checks rely on that.
 */
#include "extensions/murre/raft/types/buffer.hpp"

#include <cstring>
#include <stdexcept>

#include "extensions/murre/raft/types/tail_alloc.hpp"

namespace nuraft {

namespace {

[[noreturn]] void no_space() {
    throw std::overflow_error("not enough space");
}

template <typename T>
void store_le(byte* p, T v) {
    // Shifting makes the layout independent of the host's byte order: the 32-bit value 0x01020304
    // is stored as 04 03 02 01.
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<byte>(static_cast<std::uint64_t>(v) >> (8 * i));
}

template <typename T>
T load_le(const byte* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return static_cast<T>(v);
}

}  // namespace

ptr<buffer> buffer::alloc(std::size_t size) {
    std::byte* tail = nullptr;
    // The constructor runs after the allocation, so `tail` is set by then.
    struct maker : buffer {
        // Takes the address of `tail` because arguments are evaluated before allocate_shared
        // allocates; passing `tail` itself would hand over the initial null.
        maker(std::size_t n, std::byte** t) : buffer(key{}, n, reinterpret_cast<byte*>(*t)) {
            if (n) std::memset(data_begin(), 0, n);
        }
    };
    return std::allocate_shared<maker>(detail::tail_alloc<maker>(size, &tail), size, &tail);
}

// The caller provides `where`, aligned for a buffer and with at least inline_footprint(size)
// bytes, and keeps that memory alive as long as the buffer, which points into it and frees
// nothing.
buffer* buffer::construct_at(void* where, std::size_t size, const void* src) {
    auto* b = ::new (where) buffer(key{}, size, static_cast<byte*>(where) + sizeof(buffer));
    if (size) std::memcpy(b->data_, src, size);
    return b;
}

ptr<buffer> buffer::copy(const buffer& other) {
    return from_bytes(other.data_begin(), other.size());
}

ptr<buffer> buffer::from_bytes(const void* data, std::size_t size) {
    std::byte* tail = nullptr;
    struct maker : buffer {
        maker(std::size_t n, std::byte** t, const void* src) : buffer(key{}, n, reinterpret_cast<byte*>(*t)) {
            if (n) std::memcpy(data_begin(), src, n);
        }
    };
    return std::allocate_shared<maker>(detail::tail_alloc<maker>(size, &tail), size, &tail, data);
}

void buffer::pos(std::size_t p) {
    if (p > size_) no_space();
    pos_ = p;
}

byte* buffer::advance(std::size_t n) {
    // Since pos_ never exceeds size_, the subtraction cannot wrap, whereas pos_ + n could for a
    // huge n. With size 10 and position 8, asking for 3 throws because only 2 are left.
    if (n > size_ - pos_) no_space();
    byte* p = data_ + pos_;
    pos_ += n;
    return p;
}

void buffer::put(byte v) {
    *advance(1) = v;
}
void buffer::put(std::int32_t v) {
    store_le(advance(4), static_cast<std::uint32_t>(v));
}
void buffer::put(std::uint32_t v) {
    store_le(advance(4), v);
}
void buffer::put(std::int64_t v) {
    store_le(advance(8), static_cast<std::uint64_t>(v));
}
void buffer::put(std::uint64_t v) {
    store_le(advance(8), v);
}
void buffer::put(std::string_view s) {
    // Checks prefix and text together so that a failure writes nothing. With 6 bytes left, a
    // 3-byte string needs 7 and is refused before its length is stored.
    if (s.size() > UINT32_MAX || 4 + s.size() > size_ - pos_) no_space();
    put(static_cast<std::uint32_t>(s.size()));
    put_raw(s.data(), s.size());
}
void buffer::put_raw(const void* data, std::size_t size) {
    byte* p = advance(size);
    // memcpy must not be given a null pointer even for zero bytes, so an empty write skips it.
    if (size) std::memcpy(p, data, size);
}

byte buffer::get_byte() {
    return *advance(1);
}
std::int32_t buffer::get_int() {
    return static_cast<std::int32_t>(load_le<std::uint32_t>(advance(4)));
}
std::uint32_t buffer::get_uint() {
    return load_le<std::uint32_t>(advance(4));
}
std::int64_t buffer::get_long() {
    return static_cast<std::int64_t>(load_le<std::uint64_t>(advance(8)));
}
std::uint64_t buffer::get_ulong() {
    return load_le<std::uint64_t>(advance(8));
}
std::string buffer::get_str() {
    std::size_t start = pos_;
    std::uint32_t n = get_uint();
    if (n > size_ - pos_) {
        // Puts the position back before the length prefix, so a failed read consumes nothing: a
        // prefix of 9 with 5 bytes left returns to `start`.
        pos_ = start;
        no_space();
    }
    const byte* p = advance(n);
    return std::string(reinterpret_cast<const char*>(p), n);
}
// The result points into this buffer rather than at a copy, so it is valid only while the buffer
// lives.
const byte* buffer::get_raw(std::size_t size) {
    return advance(size);
}

buffer_serializer buffer_serializer::reader(const void* data, std::size_t size) {
    return buffer_serializer(static_cast<const byte*>(data), size, false);
}

void buffer_serializer::pos(std::size_t p) {
    if (p > size_) no_space();
    pos_ = p;
}

byte* buffer_serializer::take(std::size_t n) {
    if (n > size_ - pos_) no_space();
    byte* p = data_ + pos_;
    pos_ += n;
    return p;
}

byte* buffer_serializer::take_for_write(std::size_t n) {
    // Comes before the space check, so a write to a full read-only view reports logic_error rather
    // than a lack of space.
    if (!writable_) throw std::logic_error("buffer_serializer is read-only");
    return take(n);
}

void buffer_serializer::put_u8(std::uint8_t v) {
    *take_for_write(1) = v;
}
void buffer_serializer::put_u16(std::uint16_t v) {
    store_le(take_for_write(2), v);
}
void buffer_serializer::put_i32(std::int32_t v) {
    store_le(take_for_write(4), static_cast<std::uint32_t>(v));
}
void buffer_serializer::put_u32(std::uint32_t v) {
    store_le(take_for_write(4), v);
}
void buffer_serializer::put_u64(std::uint64_t v) {
    store_le(take_for_write(8), v);
}
void buffer_serializer::put_i64(std::int64_t v) {
    store_le(take_for_write(8), static_cast<std::uint64_t>(v));
}
void buffer_serializer::put_bytes(const void* data, std::size_t size) {
    // The space check applies only to writable views; a read-only one goes on to put_u32, which
    // throws its logic_error.
    if (size > UINT32_MAX || (writable_ && 4 + size > remaining())) no_space();
    put_u32(static_cast<std::uint32_t>(size));
    put_raw(data, size);
}
void buffer_serializer::put_raw(const void* data, std::size_t size) {
    byte* p = take_for_write(size);
    if (size) std::memcpy(p, data, size);
}

std::uint8_t buffer_serializer::get_u8() {
    return *take(1);
}
std::uint16_t buffer_serializer::get_u16() {
    return load_le<std::uint16_t>(take(2));
}
std::int32_t buffer_serializer::get_i32() {
    return static_cast<std::int32_t>(load_le<std::uint32_t>(take(4)));
}
std::uint32_t buffer_serializer::get_u32() {
    return load_le<std::uint32_t>(take(4));
}
std::uint64_t buffer_serializer::get_u64() {
    return load_le<std::uint64_t>(take(8));
}
std::int64_t buffer_serializer::get_i64() {
    return static_cast<std::int64_t>(load_le<std::uint64_t>(take(8)));
}
const byte* buffer_serializer::get_bytes(std::size_t& size) {
    std::size_t start = pos_;
    std::uint32_t n = get_u32();
    if (n > remaining()) {
        pos_ = start;
        no_space();
    }
    // Set only once the length has passed the check, so the caller's `size` is untouched when this
    // throws.
    size = n;
    return take(n);
}
std::string buffer_serializer::get_str() {
    std::size_t n = 0;
    const byte* p = get_bytes(n);
    return std::string(reinterpret_cast<const char*>(p), n);
}
const byte* buffer_serializer::get_raw(std::size_t size) {
    return take(size);
}

}  // namespace nuraft
