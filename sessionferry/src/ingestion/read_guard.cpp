#include "sessionferry/src/ingestion/read_guard.hpp"

#include <functional>

#include "common/white_space.hpp"
#include "sessionferry/src/ingestion/file_identity.hpp"

namespace sessionferry::ingestion {

namespace {

std::size_t digest(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

}  // namespace

ReadGuard::ReadGuard(int fd, const state::FileIdentity& opened, SourceRef source)
    : fd_(fd), opened_(opened), source_(std::move(source)) {}

void ReadGuard::line(std::string_view text, std::uint64_t start, std::uint64_t end) {
    window_.push_back(Line{start, end, digest(text)});
    if (end - checked_at_ >= kCheckEvery) {
        checked_at_ = end;
        (void)unchanged();
    }
}

void ReadGuard::confirmed(std::string_view topic, std::span<const Origin> origins) {
    for (const auto& o : origins)
        if (o.file == source_ && o.start >= window_start_) confirmed_.emplace(o.start, o.end, std::string(topic));
}

bool ReadGuard::unchanged() {
    if (!same_head(fd_, opened_)) return false;
    // What was read before now came from the content the file was opened with.
    if (!window_.empty()) window_start_ = window_.back().end;
    window_.clear();
    confirmed_.erase(confirmed_.begin(), confirmed_.lower_bound(Record{window_start_, 0, std::string()}));
    return true;
}

std::set<ReadGuard::Record> ReadGuard::confirmed_as_read() const {
    // Content is rewritten from its start on, so what was read of the new content is a run of
    // lines up to the last one read: the longest such run the file still holds unchanged.
    // Each line is compared together with the blank lines up to the next one read.
    std::uint64_t from = UINT64_MAX;
    for (std::size_t i = window_.size(); i-- > 0;) {
        const Line& l = window_[i];
        std::uint64_t until = i + 1 < window_.size() ? window_[i + 1].start : l.end;
        std::string now = bytes_at(fd_, l.start, until);
        if (now.size() != until - l.start || digest(qm::text::trim(now)) != l.digest) break;
        from = l.start;
    }
    return {confirmed_.lower_bound(Record{from, 0, std::string()}), confirmed_.end()};
}

}  // namespace sessionferry::ingestion
