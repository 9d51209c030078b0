/*
 * Formats events as text lines in one shared buffer: begin starts a line, the Line methods append
 * fields, and end commits it to the digest, the optional file and a ring of recent lines. One line
 * is built at a time, since begin clears the buffer and discards a line that was not ended.
 */
#include "extensions/murre/raft/sim/trace.hpp"

namespace murre::sim {

Trace::~Trace() {
    if (file_) std::fclose(file_);
}

bool Trace::open_file(const std::string& path) {
    if (file_) std::fclose(file_);
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
}

namespace {
void append_u64(std::string& s, std::uint64_t v) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    s.append(tmp, r.ptr);
}
}  // namespace

Trace::Line Trace::begin(std::uint64_t time_us, int node, std::string_view kind) {
    buf_.clear();
    buf_ += "t=";
    append_u64(buf_, time_us);
    buf_ += " n";
    append_u64(buf_, static_cast<std::uint64_t>(node));
    buf_ += ' ';
    buf_ += kind;
    return Line(*this);
}

void Trace::Line::put(std::string_view s) {
    t_.buf_ += s;
}

Trace::Line& Trace::Line::kv(std::string_view key, std::uint64_t v) {
    t_.buf_ += ' ';
    t_.buf_ += key;
    t_.buf_ += '=';
    append_u64(t_.buf_, v);
    return *this;
}

Trace::Line& Trace::Line::kv_signed(std::string_view key, std::int64_t v) {
    t_.buf_ += ' ';
    t_.buf_ += key;
    t_.buf_ += '=';
    if (v < 0) {
        t_.buf_ += '-';
        // Negating v itself would overflow for the smallest int64, while v + 1 stays in range. For
        // -5 this is 4 + 1.
        append_u64(t_.buf_, static_cast<std::uint64_t>(-(v + 1)) + 1);
    } else {
        append_u64(t_.buf_, static_cast<std::uint64_t>(v));
    }
    return *this;
}

Trace::Line& Trace::Line::kv(std::string_view key, std::string_view v) {
    t_.buf_ += ' ';
    t_.buf_ += key;
    t_.buf_ += '=';
    t_.buf_ += v;
    return *this;
}

Trace::Line& Trace::Line::word(std::string_view w) {
    t_.buf_ += ' ';
    t_.buf_ += w;
    return *this;
}

void Trace::Line::end() {
    t_.commit();
}

void Trace::commit() {
    buf_ += '\n';
    digest_.add(buf_);
    ++count_;
    if (file_) std::fwrite(buf_.data(), 1, buf_.size(), file_);
    // The digest and the file include the newline; the ring's copy goes without it.
    buf_.pop_back();
    ring_[(count_ - 1) % kept_lines].assign(buf_);
}

std::vector<std::string> Trace::last_lines() const {
    std::vector<std::string> out;
    const std::uint64_t n = count_ < kept_lines ? count_ : kept_lines;
    // Oldest first: after 250 lines i runs from 50 to 249, reading slots 50 to 199 and then 0 to
    // 49.
    for (std::uint64_t i = count_ - n; i < count_; ++i) out.push_back(ring_[i % kept_lines]);
    return out;
}

}  // namespace murre::sim
