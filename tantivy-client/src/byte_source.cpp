/*
 * Serves byte ranges of a local bundle file by positioned reads, bounded by the length given at
 * construction.
 */
#include "tantivy-client/src/byte_source.hpp"

namespace tantivy_client {

std::string LocalFileSource::debug() const {
    return "LocalFileSource { file: " + file_->describe() + ", len: " + std::to_string(len_) + " }";
}

IoResult<Bytes> LocalFileSource::read_range(std::uint64_t start, std::uint64_t end) const {
    if (end > len_)
        return io_fail(IoErrorKind::UnexpectedEof, "range " + std::to_string(start) + ".." + std::to_string(end) +
                                                       " exceeds file length " + std::to_string(len_));
    // Tested before the subtraction, so a reversed range such as 9..4 gives no bytes instead of a
    // huge wrapped size.
    if (end <= start) return Bytes{};
    Bytes out(static_cast<std::size_t>(end - start));
    if (auto r = read_exact_at(*file_, out.data(), out.size(), start); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace tantivy_client
