#include "extensions/lake_formats/tantivy/tantivy_file_access.hpp"

#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/opener_file_system.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

namespace duckdb {

namespace {

using tantivy_client::IoError;
using tantivy_client::IoErrorKind;
using tantivy_client::IoResult;

IoError from_exception(const std::exception& e, IoErrorKind kind = IoErrorKind::Other) {
    ErrorData data(e);
    auto type = data.Type();
    if (type == ExceptionType::PERMISSION) kind = IoErrorKind::PermissionDenied;
    return IoError{kind, data.RawMessage()};
}

// An index file is written whole before it is published and never changed after, so its size is
// taken once, at open.
class EngineFile final : public tantivy_client::RandomAccessFile {
   public:
    EngineFile(unique_ptr<FileHandle> handle, string path)
        : handle_(std::move(handle)), path_(std::move(path)), size_(static_cast<std::uint64_t>(handle_->GetFileSize())) {}
    IoResult<std::size_t> read_at(void* buf, std::size_t n, std::uint64_t offset) const override {
        try {
            if (offset >= size_) return std::size_t{0};
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
            handle_->Read(buf, n, offset);
            return n;
        } catch (const std::exception& e) {
            return std::unexpected(from_exception(e));
        }
    }
    IoResult<std::uint64_t> size() const override { return size_; }
    std::string describe() const override { return "EngineFile { path: \"" + path_ + "\" }"; }

   private:
    unique_ptr<FileHandle> handle_;
    string path_;
    std::uint64_t size_;
};

class EngineFileAccess final : public tantivy_client::FileAccess {
   public:
    explicit EngineFileAccess(ClientContext& context) : context_(context), fs_(FileSystem::GetFileSystem(context)) {}

    // The library makes folders and lock files with plain calls once a path passes: the
    // connection's own file system is asked first, so that its refusals (a tenant's base path,
    // a remote session's folder) come before anything is made.
    IoResult<void> check(const std::string& path) const override {
        if (Passed(path)) return {};
        bool exists = false;
        try {
            exists = verified_real_path(path).has_value();
            (void)fs_.FileExists(path);
            verify_unmoved(path);
        } catch (const std::exception& e) {
            return std::unexpected(from_exception(e));
        }
        // A path not there yet is asked again once it is, where it then leads checked as well.
        if (exists) MarkPassed(path);
        return {};
    }
    // Opening makes nothing, and the connection's file system is asked by the open itself: the
    // path and where it leads are checked, without a separate probe.
    IoResult<std::unique_ptr<tantivy_client::RandomAccessFile>> open_read(const std::string& path) const override {
        try {
            const bool passed = Passed(path);
            const auto mode = CheckedWithoutProbe(path, passed);
            // Opening a FIFO would wait for a writer, and its bytes are no index's.
            if (!S_ISREG(mode) && fs_.IsPipe(path))
                return tantivy_client::io_fail(IoErrorKind::InvalidInput, "not a regular file: " + path);
            auto handle = fs_.OpenFile(path, FileFlags::FILE_FLAGS_READ | FileFlags::FILE_FLAGS_NULL_IF_NOT_EXISTS);
            if (!handle) return tantivy_client::io_fail_errno(ENOENT);
            if (!passed) MarkPassed(path);
            return std::make_unique<EngineFile>(std::move(handle), path);
        } catch (const std::exception& e) {
            return std::unexpected(from_exception(e));
        }
    }
    // As check, with the file system's own answer as its probe.
    IoResult<tantivy_client::FileStatus> status(const std::string& path) const override {
        try {
            const bool passed = Passed(path);
            CheckedWithoutProbe(path, passed);
            const bool is_dir = fs_.DirectoryExists(path);
            if (!is_dir && !fs_.FileExists(path)) return tantivy_client::io_fail_errno(ENOENT);
            if (!passed) MarkPassed(path);
            return tantivy_client::FileStatus{is_dir};
        } catch (const std::exception& e) {
            return std::unexpected(from_exception(e));
        }
    }
    IoResult<std::vector<tantivy_client::DirEntry>> list_dir(const std::string& path) const override {
        if (auto c = check(path); !c) return std::unexpected(c.error());
        try {
            std::vector<tantivy_client::DirEntry> out;
            if (!fs_.ListFiles(path, [&](const string& name, bool is_dir) { out.push_back({name, is_dir}); }))
                return tantivy_client::io_fail_errno(ENOENT);
            return out;
        } catch (const std::exception& e) {
            return std::unexpected(from_exception(e));
        }
    }
    IoResult<std::string> canonicalize(const std::string& path) const override {
        try {
            auto real = verified_real_path(path);
            if (!real) return tantivy_client::io_fail_errno(real.error());
            return std::move(*real);
        } catch (const std::exception& e) {
            return std::unexpected(from_exception(e));
        }
    }

   private:
    // The path checked as check does it, without the probe: the caller's own call to the file
    // system is that. Gives the type lstat just saw it have, else 0.
    mode_t CheckedWithoutProbe(const std::string& path, bool passed) const {
        mode_t mode = 0;
        (void)verified_real_path(path, &mode);
        if (!passed) verify_unmoved(path);
        return mode;
    }
    // Checks the path and, when it resolves elsewhere, where it leads (a refusal throws); gives
    // the resolved path, or the errno of resolving it; `mode` gets the type of a path found no
    // link by the lstat of this call (0 for one resolved before or through links).
    std::expected<std::string, int> verified_real_path(const std::string& path, mode_t* mode = nullptr) const {
        auto& shard = ShardOf(path);
        {
            std::lock_guard lock(shard.mu);
            if (auto it = shard.resolved.find(path); it != shard.resolved.end()) return it->second;
        }
        // A name that is no link, in a folder already resolved to itself, resolves to itself: one
        // lstat rather than a readlink per component of the path (the files of an index folder).
        struct stat st {};
        if (InResolvedFolder(path) && ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            verify(path, S_ISDIR(st.st_mode));
            if (mode) *mode = st.st_mode & S_IFMT;
            std::lock_guard lock(shard.mu);
            shard.resolved.emplace(path, path);
            return path;
        }
        verify(path);
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) return std::unexpected(errno);
        std::string r(real);
        std::free(real);
        if (r != path) verify(r);
        std::lock_guard lock(shard.mu);
        shard.resolved.emplace(path, r);
        return r;
    }
    // Whether the path is "<folder>/<name>", the folder one that resolved to itself and the name
    // neither "." nor "..".
    bool InResolvedFolder(const std::string& path) const {
        const auto slash = path.rfind('/');
        if (slash == string::npos || slash == 0 || slash + 1 == path.size()) return false;
        const std::string_view name = std::string_view(path).substr(slash + 1);
        if (name == "." || name == "..") return false;
        const std::string folder = path.substr(0, slash);
        auto& shard = ShardOf(folder);
        std::lock_guard lock(shard.mu);
        auto it = shard.resolved.find(folder);
        return it != shard.resolved.end() && it->second == folder;
    }
    // Folders are checked as folders, so that an allowed folder is allowed without its "/".
    void verify(const std::string& path) const {
        struct stat st {};
        verify(path, ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    }
    void verify(const std::string& path, bool is_dir) const {
        auto* opener = dynamic_cast<OpenerFileSystem*>(&fs_);
        if (!opener) return;
        if (is_dir)
            opener->VerifyCanAccessDirectory(path);
        else
            opener->VerifyCanAccessFile(path);
    }

    // Without empty and "." parts: the spelling a tenant's file system gives a path it keeps.
    static std::string Normalized(const std::string& path) {
        std::string out = !path.empty() && path[0] == '/' ? "/" : "";
        for (auto& part : StringUtil::Split(path, '/')) {
            if (part.empty() || part == ".") continue;
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        return out;
    }

    // A tenant's file system takes its paths below the base path, where the library's plain
    // calls would not follow: a path it would move is refused.
    void verify_unmoved(const std::string& path) const {
        auto opener = ClientData::Get(context_).file_opener.get();
        auto confined = TenantFileHooks::TransformPath(opener, path, false);
        if (confined != path && Normalized(confined) != Normalized(path)) {
            throw PermissionException(
                "Cannot access \"%s\" - a tenant connection names full-text index paths under its base path "
                "(\"%s\")",
                path, confined);
        }
    }

    ClientContext& context_;
    FileSystem& fs_;
    // A path that exists and passed is not asked again while this access lasts (one statement):
    // a glob over many indexes would otherwise resolve each path several times. Kept in shards
    // by path, as the pool's threads check a glob's matches side by side.
    struct Shard {
        std::mutex mu;
        std::unordered_set<std::string> passed;
        std::unordered_map<std::string, std::string> resolved;
    };
    Shard& ShardOf(const std::string& path) const { return shards_[std::hash<std::string>{}(path) % shards_.size()]; }
    bool Passed(const std::string& path) const {
        auto& shard = ShardOf(path);
        std::lock_guard lock(shard.mu);
        return shard.passed.count(path) > 0;
    }
    void MarkPassed(const std::string& path) const {
        auto& shard = ShardOf(path);
        std::lock_guard lock(shard.mu);
        shard.passed.insert(path);
    }
    mutable std::array<Shard, 32> shards_;
};

}  // namespace

std::shared_ptr<const tantivy_client::FileAccess> TantivyFileAccess(ClientContext& context) {
    return std::make_shared<EngineFileAccess>(context);
}

string TantivyLocalIndexPath(ClientContext& context, const string& path) {
    if (FileSystem::IsRemoteFile(path) || StringUtil::StartsWith(path, "s3://")) return path;
    return TenantFileHooks::TransformPath(ClientData::Get(context).file_opener.get(), path, true);
}

}  // namespace duckdb
