#include "sessionferry/src/parser/time.hpp"

#include <sys/stat.h>

namespace sessionferry::parser {

records::UtcTime file_mtime(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return records::UtcTime{};
    if (st.st_mtim.tv_sec > 9'000'000'000LL) return records::UtcTime{};
    return records::UtcTime(std::chrono::seconds(st.st_mtim.tv_sec));
}

}  // namespace sessionferry::parser
