// Confinement of a tenant connection's local files below its base path.
#include <climits>
#include <cstdlib>

#include "duckdb/common/file_opener.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

namespace duckdb {

namespace {

optional_ptr<const TenantContext> OpenerTenant(optional_ptr<FileOpener> opener) {
    auto context = FileOpener::TryGetClientContext(opener);
    if (!context || !context->client_data) return nullptr;
    auto& tenant = context->client_data->tenant;
    return tenant.IsActive() ? &tenant : nullptr;
}

// The path with its deepest existing ancestor resolved through symbolic links.
string ResolveExistingPrefix(const string& path) {
    string head = path;
    vector<string> rest;
    while (true) {
        if (head.empty()) head = ".";
        char resolved[PATH_MAX];
        if (realpath(head.c_str(), resolved)) {
            string out(resolved);
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
                if (it->empty()) continue;
                if (out.back() != '/') out += "/";
                out += *it;
            }
            return out;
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

}  // namespace

string TenantFileHooks::TransformPath(optional_ptr<FileOpener> opener, const string& path, bool directory) {
    auto tenant = OpenerTenant(opener);
    if (!tenant || tenant->base_path.empty() || FileSystem::IsRemoteFile(path)) return path;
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
    auto base = ResolveExistingPrefix(tenant.base_path);
    auto resolved = ResolveExistingPrefix(path);
    if (base == "/" || resolved == base || StringUtil::StartsWith(resolved, base + "/")) return;
    throw PermissionException(
        "Cannot access %s \"%s\" - local file access for tenant connections requires quillmarsh.base_path to be "
        "configured; files are then accessed under the tenant's own base path",
        directory ? "directory" : "file", path);
}

}  // namespace duckdb
