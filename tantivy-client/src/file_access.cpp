#include "tantivy-client/src/file_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace tantivy_client {

namespace {

class PosixFile final : public RandomAccessFile {
   public:
    PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~PosixFile() override { ::close(fd_); }
    IoResult<std::size_t> read_at(void* buf, std::size_t n, std::uint64_t offset) const override {
        for (;;) {
            ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
            if (r >= 0) return static_cast<std::size_t>(r);
            if (errno != EINTR) return io_fail_errno(errno);
        }
    }
    IoResult<std::uint64_t> size() const override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return io_fail_errno(errno);
        return static_cast<std::uint64_t>(st.st_size);
    }
    std::string describe() const override {
        return "File { fd: " + std::to_string(fd_) + ", path: \"" + path_ + "\", read: true, write: false }";
    }

   private:
    int fd_;
    std::string path_;
};

class PosixFileAccess final : public FileAccess {
   public:
    IoResult<void> check(const std::string&) const override { return {}; }
    IoResult<std::unique_ptr<RandomAccessFile>> open_read(const std::string& path) const override {
        // Without blocking, so that a FIFO is refused rather than waited on.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return io_fail_errno(errno);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return io_fail(IoErrorKind::InvalidInput, "not a regular file: " + path);
        }
        return std::make_unique<PosixFile>(fd, path);
    }
    IoResult<FileStatus> status(const std::string& path) const override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return io_fail_errno(errno);
        return FileStatus{S_ISDIR(st.st_mode)};
    }
    IoResult<std::vector<DirEntry>> list_dir(const std::string& path) const override {
        DIR* d = ::opendir(path.c_str());
        if (!d) return io_fail_errno(errno);
        std::vector<DirEntry> out;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            bool dir = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            out.push_back({std::move(name), dir});
        }
        ::closedir(d);
        return out;
    }
    IoResult<std::string> canonicalize(const std::string& path) const override {
        char* r = ::realpath(path.c_str(), nullptr);
        if (!r) return io_fail_errno(errno);
        std::string s(r);
        std::free(r);
        return s;
    }
};

thread_local FileAccessPtr t_binding;

class CallingThreadFileAccess final : public FileAccess {
   public:
    IoResult<void> check(const std::string& path) const override { return current_file_access()->check(path); }
    IoResult<std::unique_ptr<RandomAccessFile>> open_read(const std::string& path) const override {
        return current_file_access()->open_read(path);
    }
    IoResult<FileStatus> status(const std::string& path) const override { return current_file_access()->status(path); }
    IoResult<std::vector<DirEntry>> list_dir(const std::string& path) const override {
        return current_file_access()->list_dir(path);
    }
    IoResult<std::string> canonicalize(const std::string& path) const override {
        return current_file_access()->canonicalize(path);
    }
};

}  // namespace

FileAccessPtr calling_thread_file_access() {
    static const FileAccessPtr p = std::make_shared<CallingThreadFileAccess>();
    return p;
}

FileAccessPtr posix_file_access() {
    static const FileAccessPtr p = std::make_shared<PosixFileAccess>();
    return p;
}

FileAccessPtr current_file_access() {
    return t_binding ? t_binding : posix_file_access();
}

ScopedFileAccess::ScopedFileAccess(FileAccessPtr access) : previous_(std::move(t_binding)) {
    t_binding = std::move(access);
}

ScopedFileAccess::~ScopedFileAccess() {
    t_binding = std::move(previous_);
}

IoResult<void> read_exact_at(const RandomAccessFile& f, void* buf, std::size_t n, std::uint64_t offset) {
    auto* p = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        auto r = f.read_at(p + done, n - done, offset + done);
        if (!r) return std::unexpected(r.error());
        if (*r == 0) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
        done += *r;
    }
    return {};
}

}  // namespace tantivy_client
