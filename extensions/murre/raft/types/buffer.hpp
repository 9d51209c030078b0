#pragma once
// A byte buffer with a read/write position, and a serializer that reads and writes
// little-endian fields over a buffer or a plain byte range. Both throw std::overflow_error
// "not enough space" on any access past the end, so a truncated input can never be over-read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "extensions/murre/raft/types/ptr.hpp"

namespace nuraft {

class log_entry;

class buffer {
   public:
    // One allocation holds the object and its bytes; the bytes are zeroed.
    static ptr<buffer> alloc(std::size_t size);
    // A new buffer holding the bytes of `other` from its start; the position is reset.
    static ptr<buffer> copy(const buffer& other);
    static ptr<buffer> from_bytes(const void* data, std::size_t size);
    static ptr<buffer> from_string(std::string_view text) { return from_bytes(text.data(), text.size()); }

    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;

    std::size_t size() const { return size_; }
    std::size_t pos() const { return pos_; }
    void pos(std::size_t p);  // beyond size() throws

    byte* data_begin() { return data_; }
    const byte* data_begin() const { return data_; }
    byte* data() { return data_ + pos_; }  // at the position
    const byte* data() const { return data_ + pos_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

    // Little-endian fields at the position, which advances. Strings are a u32 length and the
    // raw bytes.
    void put(byte v);
    void put(std::int32_t v);
    void put(std::uint32_t v);
    void put(std::int64_t v);
    void put(std::uint64_t v);
    void put(std::string_view s);
    void put_raw(const void* data, std::size_t size);

    byte get_byte();
    std::int32_t get_int();
    std::uint32_t get_uint();
    std::int64_t get_long();
    std::uint64_t get_ulong();
    std::string get_str();
    const byte* get_raw(std::size_t size);

   private:
    class key {
        key() = default;
        friend class buffer;
    };

   public:
    buffer(key, std::size_t size, byte* data) : size_(size), data_(data) {}

   private:
    friend class log_entry;
    // Builds a buffer at `where` holding a copy of `size` bytes at `src` right after it; for
    // owners that keep the buffer inside their own allocation.
    static buffer* construct_at(void* where, std::size_t size, const void* src);
    static constexpr std::size_t inline_footprint(std::size_t size) { return sizeof(buffer) + size; }

    byte* advance(std::size_t n);

    std::size_t size_;
    std::size_t pos_ = 0;
    byte* data_;
};

class buffer_serializer {
   public:
    // Reads and writes `buf` from its start (the buffer's own position is left alone).
    explicit buffer_serializer(buffer& buf) : data_(buf.data_begin()), size_(buf.size()), writable_(true) {}
    buffer_serializer(byte* data, std::size_t size) : data_(data), size_(size), writable_(true) {}
    // A read-only view; any put throws std::logic_error.
    static buffer_serializer reader(const void* data, std::size_t size);
    static buffer_serializer reader(std::string_view bytes) { return reader(bytes.data(), bytes.size()); }
    // A view of a temporary string would dangle.
    static buffer_serializer reader(std::string&&) = delete;

    std::size_t size() const { return size_; }
    std::size_t pos() const { return pos_; }
    void pos(std::size_t p);
    std::size_t remaining() const { return size_ - pos_; }

    void put_u8(std::uint8_t v);
    void put_u16(std::uint16_t v);
    void put_i32(std::int32_t v);
    void put_u32(std::uint32_t v);
    void put_u64(std::uint64_t v);
    void put_i64(std::int64_t v);
    // u32 length, then the bytes.
    void put_bytes(const void* data, std::size_t size);
    void put_str(std::string_view s) { put_bytes(s.data(), s.size()); }
    void put_raw(const void* data, std::size_t size);

    std::uint8_t get_u8();
    std::uint16_t get_u16();
    std::int32_t get_i32();
    std::uint32_t get_u32();
    std::uint64_t get_u64();
    std::int64_t get_i64();
    // u32 length, then that many bytes; `size` receives the length. The length is checked
    // against what is left before anything is returned.
    const byte* get_bytes(std::size_t& size);
    std::string get_str();
    const byte* get_raw(std::size_t size);

   private:
    buffer_serializer(const byte* data, std::size_t size, bool writable)
        : data_(const_cast<byte*>(data)), size_(size), writable_(writable) {}
    byte* take(std::size_t n);
    byte* take_for_write(std::size_t n);

    byte* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool writable_;
};

}  // namespace nuraft
