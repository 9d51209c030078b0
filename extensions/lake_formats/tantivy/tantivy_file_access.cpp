#include "extensions/lake_formats/tantivy/tantivy_file_access.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <expected>
#include <mutex>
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

class EngineFile final : public tantivy_client::RandomAccessFile {
   public:
    EngineFile(unique_ptr<FileHandle> handle, string path) : handle_(std::move(handle)), path_(std::move(path)) {}
    IoResult<std::size_t> read_at(void* buf, std::size_t n, std::uint64_t offset) const override {
        try {
            auto size = handle_->GetFileSize();
            if (offset >= size) return std::size_t{0};
            n = std::min<std::size_t>(n, size - offset);
            handle_->Read(buf, n, offset);
            return n;
        } catch (const std::exception& e) {
            return std::unexpected(from_exception(e));
        }
    }
    IoResult<std::uint64_t> size() const override {
        try {
            return static_cast<std::uint64_t>(handle_->GetFileSize());
        } catch (const std::exception& e) {
            return std::unexpected(from_exception(e));
        }
    }
    std::string describe() const override { return "EngineFile { path: \"" + path_ + "\" }"; }

   private:
    unique_ptr<FileHandle> handle_;
    string path_;
};

class EngineFileAccess final : public tantivy_client::FileAccess {
   public:
    explicit EngineFileAccess(ClientContext& context) : context_(context), fs_(FileSystem::GetFileSystem(context)) {}

    // The library makes folders and lock files with plain calls once a path passes: the
    // connection's own file system is asked first, so that its refusals (a tenant's base path,
    // a remote session's folder) come before anything is made.
    IoResult<void> check(const std::string& path) const override {
        {
            std::lock_guard lock(mu_);
            if (passed_.count(path)) return {};
        }
        bool exists = false;
        try {
            exists = verified_real_path(path).has_value();
            (void)fs_.FileExists(path);
            verify_unmoved(path);
        } catch (const std::exception& e) {
            return std::unexpected(from_exception(e));
        }
        // A path not there yet is asked again once it is, where it then leads checked as well.
        if (!exists) return {};
        std::lock_guard lock(mu_);
        passed_.insert(path);
        return {};
    }
    IoResult<std::unique_ptr<tantivy_client::RandomAccessFile>> open_read(const std::string& path) const override {
        if (auto c = check(path); !c) return std::unexpected(c.error());
        try {
            // Opening a FIFO would wait for a writer, and its bytes are no index's.
            if (fs_.IsPipe(path))
                return tantivy_client::io_fail(IoErrorKind::InvalidInput, "not a regular file: " + path);
            auto handle = fs_.OpenFile(path, FileFlags::FILE_FLAGS_READ | FileFlags::FILE_FLAGS_NULL_IF_NOT_EXISTS);
            if (!handle) return tantivy_client::io_fail_errno(ENOENT);
            return std::make_unique<EngineFile>(std::move(handle), path);
        } catch (const std::exception& e) {
            return std::unexpected(from_exception(e));
        }
    }
    IoResult<tantivy_client::FileStatus> status(const std::string& path) const override {
        if (auto c = check(path); !c) return std::unexpected(c.error());
        try {
            if (fs_.DirectoryExists(path)) return tantivy_client::FileStatus{true};
            if (fs_.FileExists(path)) return tantivy_client::FileStatus{false};
            return tantivy_client::io_fail_errno(ENOENT);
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
    // Checks the path and, when it resolves elsewhere, where it leads (a refusal throws); gives
    // the resolved path, or the errno of resolving it.
    std::expected<std::string, int> verified_real_path(const std::string& path) const {
        {
            std::lock_guard lock(mu_);
            if (auto it = resolved_.find(path); it != resolved_.end()) return it->second;
        }
        verify(path);
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) return std::unexpected(errno);
        std::string r(real);
        std::free(real);
        if (r != path) verify(r);
        std::lock_guard lock(mu_);
        resolved_.emplace(path, r);
        return r;
    }
    // Folders are checked as folders, so that an allowed folder is allowed without its "/".
    void verify(const std::string& path) const {
        auto* opener = dynamic_cast<OpenerFileSystem*>(&fs_);
        if (!opener) return;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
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
        if (Normalized(confined) != Normalized(path)) {
            throw PermissionException(
                "Cannot access \"%s\" - a tenant connection names full-text index paths under its base path "
                "(\"%s\")",
                path, confined);
        }
    }

    ClientContext& context_;
    FileSystem& fs_;
    // A path that exists and passed is not asked again while this access lasts (one statement):
    // a glob over many indexes would otherwise resolve each path several times.
    mutable std::mutex mu_;
    mutable std::unordered_set<std::string> passed_;
    mutable std::unordered_map<std::string, std::string> resolved_;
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
