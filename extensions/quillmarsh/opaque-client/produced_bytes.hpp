#pragma once
// Bytes the library hands out: heap copies that opaque_free_buffer wipes and releases.
#include <cstdlib>
#include <cstring>

#include "extensions/quillmarsh/opaque-client/opaque_client.h"

namespace qm::opaque {

inline uint8_t* produce(const void* data, size_t len) {
    auto* out = static_cast<uint8_t*>(std::malloc(len == 0 ? 1 : len));
    if (out == nullptr) std::abort();  // exhausted memory ends the process
    if (len > 0) std::memcpy(out, data, len);
    return out;
}

inline OpaqueResult result_of(const void* data, size_t len) {
    return OpaqueResult{OPAQUE_OK, produce(data, len), len};
}

inline OpaqueResult failure(int32_t code) {
    return OpaqueResult{code, nullptr, 0};
}

}  // namespace qm::opaque
