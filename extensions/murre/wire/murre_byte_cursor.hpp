#pragma once
// Reading position over peer bytes in DuckDB's binary serialisation. Every read checks what is
// left first, so a claimed length can never reach memory beyond the message.
#include <cstdint>
#include <cstring>
#include <limits>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/serializer/serialization_traits.hpp"
#include "duckdb/common/typedefs.hpp"

namespace duckdb {

[[noreturn]] inline void MurreThrowNotEnoughData() {
    throw SerializationException("Failed to deserialize: not enough data in buffer to fulfill read request");
}

struct MurreByteCursor {
    const_data_ptr_t data = nullptr;
    idx_t size = 0;
    idx_t pos = 0;

    idx_t Remaining() const { return size - pos; }

    void Need(idx_t n) const {
        if (n > size - pos) MurreThrowNotEnoughData();
    }

    void Skip(idx_t n) {
        Need(n);
        pos += n;
    }

    const_data_ptr_t Take(idx_t n) {
        Need(n);
        auto p = data + pos;
        pos += n;
        return p;
    }

    uint8_t Byte() { return *Take(1); }

    field_id_t PeekField() const {
        Need(sizeof(field_id_t));
        field_id_t f;
        std::memcpy(&f, data + pos, sizeof(f));
        return f;
    }

    field_id_t Field() {
        auto f = PeekField();
        pos += sizeof(f);
        return f;
    }

    // Unsigned LEB128 of at most 10 bytes whose value fits `max`. DuckDB's own writer never
    // produces anything else; a longer or larger number is malformed, not truncated.
    uint64_t VarUInt(uint64_t max = std::numeric_limits<uint64_t>::max()) {
        unsigned __int128 value = 0;
        for (unsigned shift = 0; shift < 70; shift += 7) {
            uint8_t b = Byte();
            value |= static_cast<unsigned __int128>(b & 0x7F) << shift;
            if (!(b & 0x80)) {
                if (value > max) ThrowBadVarint();
                return static_cast<uint64_t>(value);
            }
        }
        ThrowBadVarint();
    }

    // Signed LEB128 of at most 10 bytes within [min, max].
    int64_t VarInt(int64_t min = std::numeric_limits<int64_t>::min(),
                   int64_t max = std::numeric_limits<int64_t>::max()) {
        unsigned __int128 bits = 0;
        for (unsigned shift = 0; shift < 70; shift += 7) {
            uint8_t b = Byte();
            bits |= static_cast<unsigned __int128>(b & 0x7F) << shift;
            if (!(b & 0x80)) {
                unsigned width = shift + 7;
                if (b & 0x40) bits |= ~static_cast<unsigned __int128>(0) << width;
                auto value = static_cast<__int128>(bits);
                if (value < min || value > max) ThrowBadVarint();
                return static_cast<int64_t>(value);
            }
        }
        ThrowBadVarint();
    }

    [[noreturn]] static void ThrowBadVarint() {
        throw SerializationException("Failed to deserialize: malformed variable-length integer");
    }
};

}  // namespace duckdb
