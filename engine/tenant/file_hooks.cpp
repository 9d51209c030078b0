// Confinement of a tenant connection's local files below its base path.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "duckdb/common/file_opener.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/tenant/tenant_guards.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

namespace duckdb {

namespace {

// Places a tenant's local paths below its base path and then checks, with symbolic links followed,
// that they really end up there. Each hook takes the tenant from the file opener and leaves
// connections without one alone. A tenant with no base path gets its path back unchanged from
// TransformPath, and LocalAccessDenied is what reports that local files are closed to it, so
// callers need both. The base is resolved in the same way as the path, so a link within the base
// itself does not upset the comparison.
optional_ptr<const TenantContext> OpenerTenant(optional_ptr<FileOpener> opener) {
    auto context = FileOpener::TryGetClientContext(opener);
    if (!context || !context->client_data) return nullptr;
    auto& tenant = context->client_data->tenant;
    return tenant.IsActive() ? &tenant : nullptr;
}

// Ends the recursion on links that lead back to each other, such as a to b to a. Past this count a
// link is treated like any name that cannot be resolved.
constexpr int kMaxLinkHops = 40;

// The path with its deepest existing ancestor resolved through symbolic links; a link whose
// target is missing leads where that target would be.
string ResolveExistingPrefix(const string& path, int hops = 0) {
    // Cuts names off the end of head until the remainder exists. They collect in rest last one
    // first, hence the reverse loops: if only "/base" exists, "/base/a/b" leaves rest as b, a and
    // gives back "/base/a/b".
    string head = path;
    vector<string> rest;
    while (true) {
        if (head.empty()) head = ".";
        char resolved[PATH_MAX];
        if (realpath(head.c_str(), resolved)) {
            string out(resolved);
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
                // Trailing or doubled slashes leave empty names, which would otherwise add slashes
                // to the result and spoil the prefix comparison in InsideBase.
                if (it->empty()) continue;
                if (out.back() != '/') out += "/";
                out += *it;
            }
            return out;
        }
        struct stat st;
        char target[PATH_MAX];
        // realpath fails on a link whose target is missing, yet creating a file through that link
        // would create the target. The link is therefore read by hand; lstat looks at the link
        // itself.
        if (hops < kMaxLinkHops && lstat(head.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            auto length = readlink(head.c_str(), target, sizeof(target) - 1);
            if (length > 0) {
                // readlink writes no terminating zero, so the returned length has to bound the
                // string.
                string next(target, idx_t(length));
                if (next[0] != '/') {
                    auto slash = head.find_last_of('/');
                    // A relative target counts from the link's own directory: "/d/l" pointing to
                    // "t" continues as "/d/t".
                    next = (slash == string::npos ? string(".") : head.substr(0, slash == 0 ? 1 : slash)) + "/" + next;
                }
                for (auto it = rest.rbegin(); it != rest.rend(); ++it) next += "/" + *it;
                return ResolveExistingPrefix(next, hops + 1);
            }
        }
        if (head == "/" || head == ".") return path;
        auto slash = head.find_last_of('/');
        if (slash == string::npos) {
            rest.push_back(head);
            head = ".";
        } else {
            rest.push_back(head.substr(slash + 1));
            head = slash == 0 ? "/" : head.substr(0, slash);
        }
    }
}

// Expects a base that is already resolved. The added slash keeps "/data/t10/x" out of the base
// "/data/t1"; a base of "/" is handled apart because adding a slash to it would match nothing.
bool InsideBase(const string& resolved_base, const string& path) {
    auto resolved = ResolveExistingPrefix(path);
    return resolved_base == "/" || resolved == resolved_base || StringUtil::StartsWith(resolved, resolved_base + "/");
}

}  // namespace

string TenantFileHooks::TransformPath(optional_ptr<FileOpener> opener, const string& path, bool directory) {
    auto tenant = OpenerTenant(opener);
    if (!tenant || tenant->base_path.empty() || FileSystem::IsRemoteFile(path)) return path;
    // The check follows links, but the caller receives the confined path with its links still in
    // it.
    auto confined = tenant->ChrootPath(path);
    VerifyResolvedPath(*tenant, confined, directory);
    return confined;
}

bool TenantFileHooks::LocalAccessDenied(optional_ptr<FileOpener> opener, const string& path) {
    auto tenant = OpenerTenant(opener);
    return tenant && tenant->base_path.empty() && !FileSystem::IsRemoteFile(path);
}

bool TenantFileHooks::HomeDirectory(optional_ptr<FileOpener> opener, string& home) {
    auto tenant = OpenerTenant(opener);
    if (!tenant || tenant->base_path.empty()) return false;
    home = tenant->base_path;
    return true;
}

void TenantFileHooks::VerifyResolvedPath(const TenantContext& tenant, const string& path, bool directory) {
    if (InsideBase(ResolveExistingPrefix(tenant.base_path), path)) return;
    throw PermissionException(
        "Cannot access %s \"%s\" - local file access for tenant connections requires quillmarsh.base_path to be "
        "configured; files are then accessed under the tenant's own base path",
        directory ? "directory" : "file", path);
}

bool TenantGuards::NoFollowWrites(optional_ptr<FileOpener> opener) {
    auto tenant = OpenerTenant(opener);
    return tenant && !tenant->base_path.empty();
}

// A match that a link leads out of the base is dropped without an error, so one such link does not
// fail the whole glob. The base is resolved once for all files.
void TenantGuards::FilterGlob(optional_ptr<FileOpener> opener, vector<OpenFileInfo>& files) {
    auto tenant = OpenerTenant(opener);
    if (!tenant || tenant->base_path.empty()) return;
    auto base = ResolveExistingPrefix(tenant->base_path);
    vector<OpenFileInfo> kept;
    for (auto& file : files) {
        if (FileSystem::IsRemoteFile(file.path) || InsideBase(base, file.path)) kept.push_back(std::move(file));
    }
    files = std::move(kept);
}

}  // namespace duckdb
