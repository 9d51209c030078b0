#pragma once
// What a confined connection's statements may cost everyone else: how long one runs, how much
// memory the engine's allocator holds for them outside the buffer pool, and how much they spill
// into temporary files. Tenant connections take their bounds from the host's quillmarsh.tenant_*
// settings, remote Murre sessions from the server's murre_session_* ones; a bound of 0 is none.
#include <atomic>
#include <cstdint>
#include <memory>

#include "duckdb/main/client_context.hpp"
#include "duckdb/main/config.hpp"

namespace duckdb {

constexpr const char* kTenantStatementTimeoutSetting = "quillmarsh.tenant_statement_timeout_ms";
constexpr const char* kTenantMemoryLimitSetting = "quillmarsh.tenant_memory_limit";
constexpr const char* kTenantTempLimitSetting = "quillmarsh.tenant_temp_directory_limit";
constexpr const char* kSessionStatementTimeoutSetting = "murre_session_statement_timeout_ms";
constexpr const char* kSessionMemoryLimitSetting = "murre_session_memory_limit";
constexpr const char* kSessionTempLimitSetting = "murre_session_temp_directory_limit";

// The memory that one tenant connection's statements, or those of every connection of one remote
// session together, hold outside the buffer pool, and may hold (the bound of the statement that
// began last). Time and temporary space are bounded per statement.
struct ConfinedShare {
    std::atomic<int64_t> memory_held{0};
    std::atomic<int64_t> memory_limit{0};
    std::atomic<const char*> memory_setting{kSessionMemoryLimitSetting};
};

// The connection's statements count against `share` from the next one on.
void ShareConfinedResources(ClientContext& context, std::shared_ptr<ConfinedShare> share);

// Called as every statement of every connection begins: a confined connection's statement gets
// its bounds; on any other the calling thread stops counting for a share.
void BeginConfinedStatement(ClientContext& context) noexcept;

// The calling thread stops counting for a share (a server thread that served a request).
void LeaveConfinedShare() noexcept;

// While one lives, the engine memory the calling thread takes outside the buffer pool counts
// against a share of its own of `limit` bytes: a block past it is refused naming `setting`.
class ThreadMemoryBound {
   public:
    ThreadMemoryBound(int64_t limit, const char* setting);
    ~ThreadMemoryBound();
    ThreadMemoryBound(const ThreadMemoryBound&) = delete;
    ThreadMemoryBound& operator=(const ThreadMemoryBound&) = delete;
};

// The byte count a byte-count setting holds as `context` sees it; 0 when unset, none or unreadable.
int64_t ConfinedByteSetting(ClientContext& context, const char* name);

// Refuses a value of a byte-count setting that does not read as memory_limit reads its own.
void VerifyConfinedByteSetting(ClientContext& context, SetScope scope, Value& value);

// The tenant settings, and the engine allocator that counts what it holds for each share.
void RegisterConfinedShareSettings(DBConfig& config);

}  // namespace duckdb
