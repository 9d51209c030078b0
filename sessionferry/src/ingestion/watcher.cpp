#include "sessionferry/src/ingestion/watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/logging.hpp"
#include "common/recursive_watcher.hpp"
#include "common/utf8.hpp"
#include "sessionferry/src/ingestion/backfill.hpp"
#include "sessionferry/src/parser/files.hpp"
#include "sessionferry/src/parser/session.hpp"

namespace sessionferry::ingestion {

namespace fs = std::filesystem;
using records::ParsedRecord;

namespace {

constexpr std::string_view kLog = "sessionferry::ingestion::watcher";
constexpr std::size_t kDedupMax = 100000;
constexpr std::size_t kPathChannel = 1024;
constexpr std::size_t kReadBuffer = 8192;

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void OffsetAcks::ack(const OffsetMark& m) {
    std::lock_guard lk(mu_);
    auto& slot = acks_[{m.topic, m.path}];
    slot = std::max(slot, m.offset);
}

std::map<std::pair<std::string, std::string>, std::uint64_t> OffsetAcks::take() {
    std::lock_guard lk(mu_);
    return std::exchange(acks_, {});
}

void OffsetAcks::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
}

bool OffsetAcks::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return closed_; });
}

DedupTracker::DedupTracker(std::size_t max_size) : max_size_(max_size) {}

bool DedupTracker::is_duplicate(const std::string& a, const std::string& b) const {
    return seen_.contains({a, b});
}

void DedupTracker::mark_seen(const std::string& a, const std::string& b) {
    std::pair<std::string, std::string> key{a, b};
    if (seen_.contains(key)) return;
    if (seen_.size() >= max_size_) {
        std::size_t evict = order_.size() / 2;
        for (std::size_t i = 0; i < evict && order_.size() > 1; ++i) {
            seen_.erase(order_.front());
            order_.pop_front();
        }
    }
    seen_.insert(key);
    order_.push_back(std::move(key));
}

std::optional<std::pair<std::string, std::string>> extract_dedup_key(const ParsedRecord& record) {
    if (auto* c = record.get_if<records::ConversationRecord>()) {
        if (c->message_uuid.empty()) return std::nullopt;
        return std::pair{c->session_id, c->message_uuid};
    }
    if (auto* t = record.get_if<records::ToolCallRecord>()) {
        if (t->tool_use_id.empty()) return std::nullopt;
        return std::pair{t->session_id, t->tool_use_id};
    }
    if (auto* s = record.get_if<records::SessionRecord>()) return std::pair{s->session_id, "session-" + s->event_type};
    return std::nullopt;
}

FileWatcher::FileWatcher(const Config& config)
    : claude_dir_(claude_root(config)),
      state_path_(state::BackfillState::default_path()),
      user_id_(config.user.user_id),
      dedup_(kDedupMax) {
    if (auto s = state::BackfillState::load(state_path_)) state_ = std::move(*s);
}

bool FileWatcher::is_subagent_file(const fs::path& path) const {
    for (const auto& part : path.lexically_relative(claude_dir_ / "projects").parent_path())
        if (part == "subagents") return true;
    return false;
}

const SessionContext* FileWatcher::context_for(const fs::path& p) const {
    auto it = contexts_.find(path_text(p));
    return it == contexts_.end() ? nullptr : &it->second;
}

void FileWatcher::ensure_context(const fs::path& path) {
    auto key = path_text(path);
    if (contexts_.contains(key)) return;
    SessionContext ctx;
    ctx.user_id = user_id_;
    if (is_subagent_file(path)) {
        // The same context the backfill gives sub-agent transcripts, so that both deliver
        // the same records under the parent session.
        fs::path parent;
        fs::path prev;
        for (const auto& part : path.lexically_relative(claude_dir_ / "projects").parent_path()) {
            if (part == "subagents") parent = prev;
            prev = part;
        }
        ctx.session_id = parent.empty() ? "unknown" : parser::name_or_unknown(parent);
        std::string agent = parser::file_stem_or_unknown(path);
        if (agent.starts_with("agent-")) agent.erase(0, 6);
        ctx.agent_id = agent;
        ctx.is_subagent = true;
    } else {
        ctx.session_id = parser::file_stem_or_unknown(path);
        ctx.project_path = Backfiller::extract_project_path(path);
    }
    contexts_.emplace(std::move(key), std::move(ctx));
}

qm::Result<void> FileWatcher::process_file(const fs::path& path, qm::Sender<WatchItem>& records) {
    const std::string key = path_text(path);
    const std::string topic(is_subagent_file(path) ? records::topics::subagents : records::topics::conversations);
    std::uint64_t start;
    if (auto it = read_pos_.find(key); it != read_pos_.end())
        start = it->second;
    else
        start = state_.offset_for(topic, key);

    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return qm::fail(std::strerror(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return qm::fail(std::strerror(errno));
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= start) return {};
    if (::lseek(f.fd, static_cast<off_t>(start), SEEK_SET) < 0) return qm::fail(std::strerror(errno));
    ensure_context(path);
    SessionContext& ctx = contexts_.at(key);

    std::vector<ParsedRecord> collected;
    std::uint64_t pos = start;  // just after the last complete line
    std::string pending;
    char buf[kReadBuffer];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return qm::fail(std::strerror(errno));
        }
        if (n == 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t line_start = 0;
        for (std::size_t nl; (nl = pending.find('\n', line_start)) != std::string::npos; line_start = nl + 1) {
            std::string_view line(pending.data() + line_start, nl - line_start);
            std::uint64_t line_pos = pos;
            pos += line.size() + 1;
            if (!qm::utf8::is_valid(line)) {
                // Such a line would stop the file at the same place on every change.
                qm::log::warn(kLog,
                              fmt::format("Skipping a line that is not valid UTF-8 in {} at byte {}", key, line_pos));
                continue;
            }
            line = trim(line);
            if (line.empty()) continue;
            for (auto& r : parser::parse_session_line(line, ctx)) collected.push_back(std::move(r));
        }
        pending.erase(0, line_start);
    }
    // A last line without its line feed may still be being written: it waits for the next
    // change.
    for (auto& r : collected) {
        if (auto k = extract_dedup_key(r)) {
            if (dedup_.is_duplicate(k->first, k->second)) {
                qm::log::debug(kLog, fmt::format("Skipping duplicate record: ({}, {})", k->first, k->second));
                continue;
            }
            dedup_.mark_seen(k->first, k->second);
        }
        if (records.send(WatchItem(std::move(r)))) return {};  // channel closed
    }
    if (pos > start) {
        if (records.send(WatchItem(OffsetMark{topic, key, pos}))) return {};
        read_pos_[key] = pos;
    }
    return {};
}

bool FileWatcher::apply_acks(OffsetAcks& acks) {
    bool changed = false;
    for (auto& [k, off] : acks.take()) {
        if (state_.offset_for(k.first, k.second) == off) continue;
        state_.set_offset(k.first, k.second, off);
        changed = true;
    }
    return changed;
}

qm::Result<void> FileWatcher::watch(qm::Sender<WatchItem> records, std::shared_ptr<OffsetAcks> acks,
                                    qm::StopToken stop) {
    // Waits for the lock like a blocking lock would, but stays stoppable.
    std::optional<state::StateLock> lock;
    for (;;) {
        auto l = state::StateLock::try_lock(state_path_);
        if (!l) return qm::fail("Failed to acquire state lock for watcher", l.error().message);
        if (*l) {
            lock.emplace(std::move(**l));
            break;
        }
        if (!qm::sleep_for(stop, std::chrono::milliseconds(200))) return {};
    }
    if (auto s = state::BackfillState::load(state_path_))
        state_ = std::move(*s);
    else
        state_ = {};

    fs::path projects = claude_dir_ / "projects";
    std::error_code ec;
    (void)fs::status(projects, ec);
    if (ec) {
        fs::create_directories(projects, ec);
        if (ec) return qm::fail(ec.message());
    }

    auto [path_tx, path_rx] = qm::channel<fs::path>(kPathChannel);
    auto shared_tx = std::make_shared<qm::Sender<fs::path>>(std::move(path_tx));
    auto notifier = qm::RecursiveWatcher::start(projects, [shared_tx, projects](const qm::WatchEvent& ev) {
        using K = qm::WatchEvent::Kind;
        switch (ev.kind) {
            case K::created:
            case K::modified:
            case K::moved_in:
                if (ev.path.extension() == ".jsonl") (void)shared_tx->send(ev.path);
                break;
            case K::overflow:
                // Events were lost: every transcript may have grown.
                for (const auto& f : list_files(projects, ".jsonl", true))
                    if (shared_tx->send(f)) break;
                break;
            case K::error:
                qm::log::error(kLog, "File watcher error: " + ev.message);
                break;
            case K::stopped:
                (void)shared_tx->send(fs::path());
                break;  // ends the loop below
        }
    });
    if (!notifier) return std::unexpected(notifier.error());
    qm::log::info(kLog, "Watching " + path_text(projects) + " for JSONL changes");

    auto last_save = std::chrono::steady_clock::now();
    bool dirty = false;
    auto save_check = [&] {
        if (apply_acks(*acks)) dirty = true;
        if (dirty && std::chrono::steady_clock::now() - last_save >= std::chrono::seconds(1)) {
            if (auto r = state_.save(state_path_))
                dirty = false;
            else
                qm::log::warn(kLog, "Failed to save state: " + r.error().message);
            last_save = std::chrono::steady_clock::now();
        }
    };
    auto finish = [&](std::string_view why) {
        path_rx.close();  // unblocks a handler waiting for room
        (*notifier)->stop();
        qm::log::info(kLog, std::string(why));
        records.reset();
        // Offsets of records still in flight arrive as the consumer flushes.
        acks->wait_closed(std::chrono::seconds(35));
        if (apply_acks(*acks)) dirty = true;
        if (dirty) {
            if (auto r = state_.save(state_path_); !r)
                qm::log::warn(kLog, "Failed to save state on shutdown: " + r.error().message);
        }
    };

    for (;;) {
        if (stop.stop_requested()) {
            finish("File watcher stopping");
            return {};
        }
        auto first = path_rx.recv_for(std::chrono::milliseconds(250));
        if (!first) {
            save_check();
            continue;
        }
        if (first->empty()) {
            finish("File watcher channel closed, shutting down");
            return {};
        }
        std::vector<fs::path> batch{std::move(*first)};
        while (auto more = path_rx.try_recv()) {
            if (more->empty()) break;
            if (std::find(batch.begin(), batch.end(), *more) == batch.end()) batch.push_back(std::move(*more));
        }
        for (const auto& p : batch) {
            if (auto r = process_file(p, records); !r)
                qm::log::warn(kLog, "Error processing " + path_text(p) + ": " + r.error().message);
        }
        save_check();
    }
}

}  // namespace sessionferry::ingestion
