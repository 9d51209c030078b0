/*
 * Records simulation events in a ring of reused slots and folds each value into a running digest
 * as it is added. A record is opened in the slot that count_ selects, takes its fields there and
 * is committed by moving count_ on, so one record must be ended before the next is begun. Text is
 * made only for the file or for a report, so the digest does not depend on whether a file is open.
 */
#include "extensions/murre/testing/sim/trace.hpp"

#include <charconv>

namespace murre::sim {

Trace::~Trace() {
    if (file_) std::fclose(file_);
}

bool Trace::open_file(const std::string& path) {
    if (file_) std::fclose(file_);
    // A failed open leaves file_ null, and tracing goes on without a file.
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
}

// Hashes the bytes with FNV-1a from a fresh start, then mixes the result in as one number.
void Trace::mix(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
    mix(h ^ s.size());
}

Trace::Line Trace::begin(std::uint64_t time_us, int node, std::string_view kind) {
    Record& r = ring_[count_ % kept_lines];
    r.time = time_us;
    r.node = node;
    r.kind = kind;
    // Resets the count but keeps the fields, so their storage is reused.
    r.used = 0;
    mix(time_us);
    mix(static_cast<std::uint64_t>(node));
    mix(kind);
    return Line(*this);
}

Trace::Field& Trace::add_field(std::string_view key, Type type) {
    Record& r = ring_[count_ % kept_lines];
    // Growing the vector may move its fields, so a returned reference holds only until the next
    // field is added.
    if (r.used == r.fields.size()) r.fields.emplace_back();
    Field& f = r.fields[r.used++];
    f.key = key;
    f.type = type;
    mix(key);
    // With the type mixed in, a signed 5 and an unsigned 5 give different digests.
    mix(static_cast<std::uint64_t>(type));
    return f;
}

Trace::Line& Trace::Line::kv(std::string_view key, std::uint64_t v) {
    t_.add_field(key, Type::unsigned_number).number = v;
    t_.mix(v);
    return *this;
}

Trace::Line& Trace::Line::kv_signed(std::string_view key, std::int64_t v) {
    t_.add_field(key, Type::signed_number).number = static_cast<std::uint64_t>(v);
    t_.mix(static_cast<std::uint64_t>(v));
    return *this;
}

Trace::Line& Trace::Line::kv(std::string_view key, std::string_view v) {
    t_.add_field(key, Type::text).text.assign(v);
    t_.mix(v);
    return *this;
}

Trace::Line& Trace::Line::word(std::string_view w) {
    t_.add_field({}, Type::word).text.assign(w);
    t_.mix(w);
    return *this;
}

void Trace::Line::end() {
    t_.commit();
}

void Trace::commit() {
    if (file_) {
        // Must come before the increment, which selects the next slot.
        std::string line = format(ring_[count_ % kept_lines]);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), file_);
    }
    ++count_;
}

namespace {
void append_u64(std::string& s, std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    s.append(tmp, r.ptr);
}
}  // namespace

std::string Trace::format(const Record& r) {
    std::string s = "t=";
    append_u64(s, r.time);
    s += " n";
    append_u64(s, static_cast<std::uint64_t>(r.node));
    s += ' ';
    s += r.kind;
    // Fields past used are left over from an older record.
    for (std::size_t i = 0; i < r.used; ++i) {
        const Field& f = r.fields[i];
        s += ' ';
        if (f.type != Type::word) {
            s += f.key;
            s += '=';
        }
        switch (f.type) {
            case Type::unsigned_number:
                append_u64(s, f.number);
                break;
            case Type::signed_number: {
                const auto v = static_cast<std::int64_t>(f.number);
                if (v < 0) {
                    s += '-';
                    // Negating the smallest value directly would overflow. For -5 this gives 4,
                    // then 5.
                    append_u64(s, static_cast<std::uint64_t>(-(v + 1)) + 1);
                } else {
                    append_u64(s, f.number);
                }
                break;
            }
            case Type::text:
            case Type::word:
                s += f.text;
                break;
        }
    }
    return s;
}

std::vector<std::string> Trace::last_lines() const {
    std::vector<std::string> out;
    const std::uint64_t n = count_ < kept_lines ? count_ : kept_lines;
    // Goes from oldest to newest: with 250 records, i runs from 50 to 249, which reads slots 50 to
    // 199 and then 0 to 49.
    for (std::uint64_t i = count_ - n; i < count_; ++i) out.push_back(format(ring_[i % kept_lines]));
    return out;
}

}  // namespace murre::sim
