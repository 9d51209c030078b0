/*
 * Keeps a Raft log in one append-only file with a full copy of the entries in memory, and a
 * server's configuration and state in small files of their own. Log reads are answered from
 * memory; changes reach the file first and memory after. Each record is a length, a CRC and a
 * serialized request with an index and at most one entry, and loading replays the records in file
 * order. append and write_at do not sync, so new entries count as durable only after a later step
 * such as end_of_append_batch or flush.
 */
#include "extensions/murre/testing/kv/file_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "extensions/murre/raft/types/crc32.hpp"
#include "extensions/murre/raft/types/pack_codec.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"

namespace murre::kv {

using namespace nuraft;

namespace {

constexpr std::uintmax_t kLogFileCap = 1ull << 32;

[[noreturn]] void io_error(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Records are not padded, so a field can start at an unaligned address, which memcpy allows. The
// bytes are in host order, and the caller checks that four are there.
std::uint32_t read_u32(const std::string& s, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

void put_u32(std::string& s, std::uint32_t v) {
    s.append(reinterpret_cast<const char*>(&v), 4);
}

}  // namespace

FileLog::FileLog(const std::filesystem::path& file) : file_(file) {
    std::string bytes;
    if (std::filesystem::exists(file)) {
        auto r = qm::read_regular_file(file, kLogFileCap);
        if (!r) throw std::runtime_error(r.error().message);
        bytes = std::move(*r);
    }
    std::size_t at = 0;
    // Replay stops at the first record that is cut short, fails its CRC or does not decode, and
    // keeps the offset where the last good one ended. In a file of 100 bytes, a record at offset
    // 90 with length 20 would need 118 and ends the loop.
    while (at + 8 <= bytes.size()) {
        const std::uint32_t len = read_u32(bytes, at), crc = read_u32(bytes, at + 4);
        if (at + 8 + len > bytes.size()) break;
        const std::string_view payload(bytes.data() + at + 8, len);
        if (crc32_ieee(payload.data(), payload.size()) != crc) break;
        ptr<req_msg> rec;
        try {
            rec = duckdb::DeserializeMurreRaftRequest(payload);
        } catch (const std::exception&) {
            break;
        }
        const std::uint64_t index = rec->get_last_log_idx();
        // A record without an entry opens a compacted log: it names the last index dropped.
        if (rec->log_entries().empty() && at == 0) {
            start_ = index + 1;
            at += 8 + len;
            continue;
        }
        if (rec->log_entries().size() != 1 || index < start_ || index > start_ + entries_.size()) break;
        // An index already held is an overwrite made by write_at or apply_pack. With start_ 1 and
        // entries 1 to 3, a record for 2 shrinks the vector to one entry and adds the new 2; the
        // old 3 is gone.
        entries_.resize(index - start_);
        entries_.push_back(rec->log_entries().front());
        at += 8 + len;
    }
    open_for_append();
    // Bytes past the last good record must go: new records land at the file's end, and the next
    // load would stop at the damage and never reach them.
    if (at != bytes.size() && ::ftruncate(fd_.get(), static_cast<off_t>(at)) != 0)
        io_error("cannot cut the log's tail");
    durable_ = start_ + entries_.size() - 1;
}

// compact calls this again, because the descriptor it held still belongs to the replaced file.
void FileLog::open_for_append() {
    fd_.reset(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd_) io_error("cannot open the log");
}

std::uint64_t FileLog::next_slot() const {
    std::lock_guard lk(mu_);
    return start_ + entries_.size();
}

std::uint64_t FileLog::start_index() const {
    std::lock_guard lk(mu_);
    return start_;
}

ptr<log_entry> FileLog::last_entry() const {
    std::lock_guard lk(mu_);
    return entries_.empty() ? cs_new<log_entry>(0, nullptr) : entries_.back();
}

// A null e gives the record without an entry that opens a compacted log.
std::string FileLog::record(std::uint64_t index, const ptr<log_entry>& e) {
    auto req = cs_new<req_msg>(0, msg_type::append_entries_request, 0, 0, 0, index, 0);
    if (e) req->log_entries().push_back(e);
    const std::string payload = duckdb::SerializeMurreRaftRequest(req);
    std::string rec;
    rec.reserve(payload.size() + 8);
    put_u32(rec, static_cast<std::uint32_t>(payload.size()));
    put_u32(rec, crc32_ieee(payload.data(), payload.size()));
    rec += payload;
    return rec;
}

void FileLog::write_record(std::uint64_t index, const ptr<log_entry>& e) {
    const std::string rec = record(index, e);
    std::size_t done = 0;
    // write may take only part of the record, so the loop goes on from what was accepted. An
    // interrupted call is retried; any other failure throws before the caller adds the entry to
    // memory.
    while (done < rec.size()) {
        const ssize_t n = ::write(fd_.get(), rec.data() + done, rec.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) io_error("cannot write the log");
        done += static_cast<std::size_t>(n);
    }
}

std::uint64_t FileLog::append(ptr<log_entry>& e) {
    std::lock_guard lk(mu_);
    const std::uint64_t index = start_ + entries_.size();
    write_record(index, e);
    entries_.push_back(e);
    return index;
}

void FileLog::write_at(std::uint64_t index, ptr<log_entry>& e) {
    std::lock_guard lk(mu_);
    // The next free index is allowed and acts as an append; a larger one would leave a hole.
    if (index < start_ || index > start_ + entries_.size()) throw std::out_of_range("write_at outside the log");
    write_record(index, e);
    entries_.resize(index - start_);
    entries_.push_back(e);
    // What was synced from index on has been replaced: with durable_ 8, a write at 5 lowers it to
    // 4.
    if (durable_ >= index) durable_ = index - 1;
}

ptr<buffer> FileLog::pack(std::uint64_t index, std::int32_t count) {
    std::lock_guard lk(mu_);
    // A pack is whole or null. With start_ 1 and five entries, index 4 and count 2 reach 6, which
    // is allowed; index 5 and count 2 reach 7 and give null.
    if (count <= 0 || index < start_ || index + static_cast<std::uint64_t>(count) > start_ + entries_.size())
        return nullptr;
    const auto from = entries_.begin() + static_cast<std::ptrdiff_t>(index - start_);
    return duckdb::MurreEncodeRaftLogPack(index, std::vector<ptr<log_entry>>(from, from + count));
}

void FileLog::apply_pack(std::uint64_t index, buffer& pack) {
    // Everything is decoded and checked first: the pack carries no checksum of its own, so each
    // record's stored CRC is checked against its payload.
    const auto entries = duckdb::MurreDecodeRaftLogPack(index, pack);
    for (const auto& e : entries) {
        if (!e->has_crc32()) continue;
        const std::uint32_t crc = e->is_buf_null() ? crc32_ieee(nullptr, 0)
                                                   : crc32_ieee(e->get_buf().data_begin(), e->get_buf().size());
        if (crc != e->get_crc32()) throw std::runtime_error("log pack record fails its CRC");
    }
    std::lock_guard lk(mu_);
    if (entries.empty() || index < start_ || index > start_ + entries_.size())
        throw std::runtime_error("log pack does not continue the log");
    std::string records;
    for (std::size_t i = 0; i < entries.size(); ++i) records += record(index + i, entries[i]);
    std::size_t done = 0;
    while (done < records.size()) {
        const ssize_t n = ::write(fd_.get(), records.data() + done, records.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) io_error("cannot write the log");
        done += static_cast<std::size_t>(n);
    }
    // A pack may overlap the log, and then replaces everything from its first index on. Memory is
    // updated before sync, which works out durable_ from entries_.
    entries_.resize(index - start_);
    entries_.insert(entries_.end(), entries.begin(), entries.end());
    sync();
    ++packs_applied_;
}

std::uint64_t FileLog::packs_applied() const {
    std::lock_guard lk(mu_);
    return packs_applied_;
}

// The caller holds mu_. If fdatasync fails, durable_ keeps its old value.
void FileLog::sync() {
    if (::fdatasync(fd_.get()) != 0) io_error("cannot sync the log");
    durable_ = start_ + entries_.size() - 1;
}

void FileLog::end_of_append_batch(std::uint64_t, std::uint64_t) {
    std::lock_guard lk(mu_);
    sync();
}

bool FileLog::flush() {
    std::lock_guard lk(mu_);
    sync();
    return true;
}

std::uint64_t FileLog::last_durable_index() {
    std::lock_guard lk(mu_);
    return durable_;
}

ptr<std::vector<ptr<log_entry>>> FileLog::log_entries(std::uint64_t start, std::uint64_t end) {
    std::lock_guard lk(mu_);
    // The range is half-open: start equal to end gives an empty vector, while null means that part
    // of the range is not held.
    if (start < start_ || end > start_ + entries_.size() || start > end) return nullptr;
    return cs_new<std::vector<ptr<log_entry>>>(entries_.begin() + static_cast<std::ptrdiff_t>(start - start_),
                                               entries_.begin() + static_cast<std::ptrdiff_t>(end - start_));
}

ptr<log_entry> FileLog::entry_at(std::uint64_t i) {
    std::lock_guard lk(mu_);
    return i >= start_ && i < start_ + entries_.size() ? entries_[i - start_] : nullptr;
}

std::uint64_t FileLog::term_at(std::uint64_t i) {
    std::lock_guard lk(mu_);
    return i >= start_ && i < start_ + entries_.size() ? entries_[i - start_]->get_term() : 0;
}

// The kept entries go to a new file behind a record naming the last index dropped, and
// it replaces the old one whole: a crash leaves either log, never a log with a hole.
bool FileLog::compact(std::uint64_t last_log_index) {
    std::lock_guard lk(mu_);
    if (last_log_index < start_) return true;
    // With start_ 1 and five entries, compacting to 3 drops three and moves start_ to 4.
    // Compacting to 9 drops all five and moves it to 10, so the log can skip past entries it never
    // held.
    const std::uint64_t drop = std::min<std::uint64_t>(last_log_index + 1 - start_, entries_.size());
    const std::uint64_t new_start = last_log_index + 1;
    std::string content = record(last_log_index, nullptr);
    for (std::size_t i = drop; i < entries_.size(); ++i) content += record(start_ + i, entries_[i]);
    if (auto r = qm::write_file_atomic(file_, content); !r) throw std::runtime_error(r.error().message);
    open_for_append();
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
    start_ = new_start;
    durable_ = start_ + entries_.size() - 1;
    return true;
}

// dir has been moved from when the default log is made, so the path is built from dir_, which must
// be declared ahead of log_.
FileStateMgr::FileStateMgr(std::int32_t id, std::filesystem::path dir, ptr<cluster_config> config, ptr<log_store> log)
    : id_(id),
      dir_(std::move(dir)),
      config_(std::move(config)),
      log_(log ? std::move(log) : cs_new<FileLog>(dir_ / "log")) {}

// The configuration given at construction counts only until a saved file exists.
ptr<cluster_config> FileStateMgr::load_config() {
    if (!std::filesystem::exists(dir_ / "config")) return config_;
    auto r = qm::read_regular_file(dir_ / "config", 1 << 20);
    if (!r) throw std::runtime_error(r.error().message);
    auto c = cluster_config::deserialize(*buffer::from_string(*r));
    if (!c) throw std::runtime_error("the saved configuration is damaged");
    return c;
}

void FileStateMgr::save_config(const cluster_config& config) {
    auto r = qm::write_file_atomic(dir_ / "config", config.serialize()->view());
    if (!r) throw std::runtime_error(r.error().message);
}

void FileStateMgr::save_state(const srv_state& s) {
    const ptr<buffer> b = s.serialize();
    auto r = qm::write_file_atomic(dir_ / "state", b->view());
    if (!r) throw std::runtime_error(r.error().message);
}

// An absent file gives null, not an error, as a new server has saved no state yet.
ptr<srv_state> FileStateMgr::read_state() {
    if (!std::filesystem::exists(dir_ / "state")) return nullptr;
    auto r = qm::read_regular_file(dir_ / "state", 4096);
    if (!r) throw std::runtime_error(r.error().message);
    return srv_state::deserialize(*buffer::from_string(*r));
}

// _Exit skips destructors and exit handlers, so the process ends at once with status 70.
void FileStateMgr::system_exit(int code) {
    std::fprintf(stderr, "node %d: log or state failed (%d), exiting\n", id_, code);
    std::_Exit(70);
}

}  // namespace murre::kv
