/*
 * Limits what a remote session can do in two ways: by the files it reaches and by the statements
 * it may run. MurreConfineFileAccess puts a checking file system into one client context; its
 * path-taking calls resolve the name, test it against the served folder, the server's own files
 * and signs of server state, and then pass it on to the instance's file system.
 * MurreRemoteStatementRefusal judges a parsed statement and answers with the refusal text, or an
 * empty string when it may run. Path tests compare resolved text, so folders and own files have to
 * be resolved before they are compared. File refusals are thrown as PermissionException, while
 * statement refusals are returned for the caller to report.
 */
#include "extensions/murre/server/murre_session_confinement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <unordered_set>

#include "duckdb/common/opener_file_system.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/parser/parsed_data/alter_info.hpp"
#include "duckdb/parser/parsed_data/create_function_info.hpp"
#include "duckdb/parser/parsed_data/create_info.hpp"
#include "duckdb/parser/parsed_data/create_schema_info.hpp"
#include "duckdb/parser/parsed_data/drop_info.hpp"
#include "duckdb/parser/statement/alter_statement.hpp"
#include "duckdb/parser/statement/create_statement.hpp"
#include "duckdb/parser/statement/drop_statement.hpp"
#include "duckdb/parser/statement/explain_statement.hpp"
#include "duckdb/parser/statement/pragma_statement.hpp"
#include "duckdb/parser/statement/prepare_statement.hpp"
#include "duckdb/parser/statement/set_statement.hpp"
#include "duckdb/storage/storage_manager.hpp"
#include "engine/confinement/connection_confinement.hpp"

namespace duckdb {
namespace {

constexpr const char* kSessionWord = "in a remote Murre session";

// The longest existing prefix of an absolute path with its links resolved, the rest appended.
// False when the rest climbs with "..".
bool ResolvePath(const std::string& absolute, std::string& resolved) {
    // Tries the whole path first and drops one trailing part at a time until realpath succeeds, so
    // a file that is yet to be created still gets a resolved name. With only /data existing,
    // "/data/new/x.csv" splits into "", "data", "new", "x.csv"; keeping 4 and 3 parts fails,
    // keeping 2 gives "/data", and the rest is appended to make "/data/new/x.csv". Keeping 0 parts
    // tries "/" itself.
    auto parts = StringUtil::Split(absolute, '/');
    for (idx_t keep = parts.size() + 1; keep-- > 0;) {
        std::string prefix = "/";
        for (idx_t i = 0; i < keep; i++) prefix += (i ? "/" : "") + parts[i];
        char buffer[PATH_MAX];
        if (!::realpath(prefix.c_str(), buffer)) continue;
        resolved = buffer;
        for (idx_t i = keep; i < parts.size(); i++) {
            // The remaining parts are joined as plain text, with no file system behind them to say
            // where ".." leads, so the path is given up rather than folded by hand.
            if (parts[i] == "..") return false;
            if (parts[i] == ".") continue;
            // The separator is left out when the text already ends in a slash, so "/" followed by
            // "x" becomes "/x" and not "//x", which the later prefix comparisons would not match.
            resolved += (resolved.back() == '/' ? "" : "/") + parts[i];
        }
        return true;
    }
    return false;
}

bool HasScheme(const std::string& path) {
    auto colon = path.find("://");
    return colon != std::string::npos || FileSystem::IsRemoteFile(path);
}

[[noreturn]] void RefusePath(const std::string& path) {
    throw PermissionException("Cannot access \"%s\" %s: files are reachable only below the served database's folder",
                              path, kSessionWord);
}

[[noreturn]] void RefuseOwnFile(const std::string& path) {
    throw PermissionException(
        "Cannot access \"%s\" %s: it is one of the server's own files (a database, its "
        "write-ahead log, its Raft logs or its TLS material)",
        path, kSessionWord);
}

// The path made absolute with its links resolved; empty when it cannot be.
std::string ResolvedPath(const std::string& path) {
    // URLs and names starting with "~" have no local path to compare, so they yield the empty
    // result, which MurrePathWithinFolder treats as outside. A relative name is taken from the
    // working directory of the serving process.
    if (path.empty() || HasScheme(path) || path[0] == '~') return {};
    auto absolute = path[0] == '/' ? path : FileSystem::GetWorkingDirectory() + "/" + path;
    std::string resolved;
    if (!ResolvePath(absolute, resolved)) return {};
    return resolved;
}

bool AtOrBelow(const std::string& resolved, const std::string& folder) {
    // The slash added to the folder makes the match end at a component: "/srv/db2/x" is not below
    // "/srv/db", though it starts with the same letters. The root already ends in a slash and is
    // used as it is. An empty folder contains nothing, which also skips own folders that could not
    // be resolved.
    return !folder.empty() &&
           (resolved == folder || StringUtil::StartsWith(resolved, folder == "/" ? folder : folder + "/"));
}

// The files and folders of every database the instance has attached from disk, found anew on
// each check: a database attached while a session runs is as much the server's as the rest.
MurreServerOwnFiles AttachedDatabaseFiles(DatabaseInstance& db) {
    MurreServerOwnFiles found;
    for (auto& database : DatabaseManager::Get(db).GetDatabases()) {
        // These tests come before GetStorageManager because only a DuckDB catalog is backed by the
        // storage manager whose paths are read here; other kinds of catalog are passed over.
        if (database->IsSystem() || database->IsTemporary() || !database->GetCatalog().IsDuckCatalog()) continue;
        auto& storage = database->GetStorageManager();
        if (storage.InMemory()) continue;
        found.files.push_back(ResolvedPath(storage.GetDBPath()));
        found.files.push_back(ResolvedPath(storage.GetWALPath()));
        found.folders.push_back(ResolvedPath(storage.GetDBPath() + ".tmp"));
    }
    // The instance's temporary directory is shared by its connections, so it counts as the
    // server's folder as a whole, next to the per-database ".tmp" folders.
    auto& temporary = DBConfig::GetConfig(db).options.temporary_directory;
    if (!temporary.empty()) found.folders.push_back(ResolvedPath(temporary));
    return found;
}

// What any server keeps beside its data, whoever's it is: a folder shared by several nodes holds
// the others' keys, databases and Raft logs too, and no session reaches them.
bool EndsWithAny(const std::string& lower, std::initializer_list<const char*> suffixes) {
    for (auto* suffix : suffixes) {
        if (StringUtil::EndsWith(lower, suffix)) return true;
    }
    return false;
}

std::string LastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Up to the first 4 KiB of a regular file; empty for anything else or when unreadable.
std::string FileHead(const std::string& path) {
    struct stat info;
    // The type is tested before opening, so pipes, sockets and devices yield an empty head without
    // being read. O_NONBLOCK keeps the open from waiting for a writer should the name belong to a
    // pipe by then.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    std::string head(4096, '\0');
    auto got = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    // A failed read returns -1 and becomes an empty head; a short file keeps just the bytes read,
    // so the header tests never see the zero padding of the buffer.
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return head;
}

// The name is enough by itself, so "Server.KEY" is refused even when it does not exist or cannot
// be read. For other names the content decides: a PEM opening line together with a private key or
// certificate label within the head.
bool IsKeyOrCertificate(const std::string& resolved, const std::string& head) {
    auto lower = StringUtil::Lower(LastComponent(resolved));
    if (EndsWithAny(lower, {".key", ".pem", ".crt", ".cer", ".der", ".p12", ".pfx", ".csr", ".p8"})) return true;
    return head.find("-----BEGIN ") != std::string::npos &&
           (head.find("PRIVATE KEY-----") != std::string::npos || head.find("CERTIFICATE") != std::string::npos);
}

// DuckDB's main header: a checksum, then "DUCK".
bool IsDuckDBFile(const std::string& head) {
    // The tag occupies bytes 8 to 11, so at least 12 bytes are needed. The size test also keeps
    // compare from throwing on a start position past the end of a short or empty head.
    return head.size() >= 12 && head.compare(8, 4, "DUCK") == 0;
}

// A single marker is enough, whatever its type. The argument may also be a plain file: looking for
// a name below it simply fails, which lets ServerStateKind start its walk at the path itself.
bool HoldsRaftState(const std::string& folder) {
    static const char* const kMarkers[] = {"multiraft-log.duckdb", "raft-log.duckdb", "raft-log.lock",
                                           "raft-config.bin", "raft-state.bin"};
    for (auto* marker : kMarkers) {
        struct stat info;
        if (::stat((folder + "/" + marker).c_str(), &info) == 0) return true;
    }
    return false;
}

// Why a resolved path is no session's: empty when it may be reached. Every folder from `served`
// down to the path is looked at, so a Raft folder and a database's spill folder keep everything
// below them.
std::string ServerStateKind(const std::string& resolved, const std::string& served) {
    auto head = FileHead(resolved);
    if (IsKeyOrCertificate(resolved, head)) return "a private key or certificate";
    // A write-ahead log is known by its name and a database by its header, so a database is
    // recognized under whatever extension it carries.
    if (StringUtil::EndsWith(StringUtil::Lower(resolved), ".wal") || IsDuckDBFile(head)) {
        return "a database file or write-ahead log";
    }
    // Walks upwards one component at a time. With served "/srv/data" and path "/srv/data/a/b.csv"
    // it looks at the path, then "/srv/data/a", then "/srv/data", and stops. Because the served
    // folder is included, Raft state lying directly in it closes everything below it.
    for (auto folder = resolved; !folder.empty();) {
        if (HoldsRaftState(folder)) return "in a folder that holds Raft state";
        // Dropping the four characters of ".tmp" gives the database the folder would belong to:
        // "/srv/data/x.db.tmp" is a spill folder if "/srv/data/x.db" has a DuckDB header. A folder
        // that merely ends in ".tmp" stays reachable.
        if (StringUtil::EndsWith(folder, ".tmp") && IsDuckDBFile(FileHead(folder.substr(0, folder.size() - 4)))) {
            return "in a database's spill folder";
        }
        // The slash tests end the walk just below the root, so the loop terminates even for a path
        // that never meets the served folder.
        auto slash = folder.rfind('/');
        if (folder == served || slash == std::string::npos || slash == 0) break;
        folder = folder.substr(0, slash);
    }
    return {};
}

[[noreturn]] void RefuseServerState(const std::string& path, const std::string& kind) {
    throw PermissionException("Cannot access \"%s\" %s: it is %s, which no session reaches", path, kSessionWord, kind);
}

bool IsOwnFile(const std::string& resolved, const MurreServerOwnFiles& own) {
    // Files match by equality and folders with everything below them. Entries left empty by a
    // failed resolution are skipped. The path passed in must already be resolved, since nothing
    // here follows links.
    for (auto& file : own.files) {
        if (!file.empty() && resolved == file) return true;
    }
    for (auto& folder : own.folders) {
        if (AtOrBelow(resolved, folder)) return true;
    }
    return false;
}

// Every path goes through Check before it reaches the instance's file system.
class ConfinedFileSystem : public FileSystem {
   public:
    // Keeps references to the instance and its file system, so both must outlive this object. The
    // own files are a fixed, resolved list taken when the session is confined; attached databases
    // are looked up again during the checks instead.
    ConfinedFileSystem(DatabaseInstance& db, FileSystem& inner, std::string folder, MurreServerOwnFiles own)
        : db(db), inner(inner), folder(std::move(folder)), own(std::move(own)) {}

    // The folder test has to come first: it rejects names that cannot be resolved, for which the
    // two later tests would find nothing to object to. It returns normally only when all three
    // tests pass, and throws otherwise, so callers need no result to inspect.
    void Check(const std::string& path) const {
        if (!MurrePathWithinFolder(path, folder)) RefusePath(path);
        if (IsServerFile(path)) RefuseOwnFile(path);
        auto kind = ServerStateKind(ResolvedPath(path), folder);
        if (!kind.empty()) RefuseServerState(path, kind);
    }

    bool IsServerFile(const std::string& path) const { return IsServerFile(path, AttachedDatabaseFiles(db)); }
    // Takes the attached files as an argument so that Glob can gather them once and reuse them for
    // each match, where the shorter overload gathers them on each call.
    bool IsServerFile(const std::string& path, const MurreServerOwnFiles& attached) const {
        auto resolved = ResolvedPath(path);
        return !resolved.empty() && (IsOwnFile(resolved, own) || IsOwnFile(resolved, attached));
    }

    unique_ptr<FileHandle> OpenFile(const string& path, FileOpenFlags flags,
                                    optional_ptr<FileOpener> opener = nullptr) override {
        // The check belongs to opening: the calls below that take a FileHandle carry no path and
        // go straight to the inner file system. A new override that takes a path needs its own
        // Check before it forwards.
        Check(path);
        return inner.OpenFile(path, flags, opener);
    }
    void Read(FileHandle& handle, void* buffer, int64_t nr_bytes, idx_t location) override {
        inner.Read(handle, buffer, nr_bytes, location);
    }
    void Write(FileHandle& handle, void* buffer, int64_t nr_bytes, idx_t location) override {
        inner.Write(handle, buffer, nr_bytes, location);
    }
    int64_t Read(FileHandle& handle, void* buffer, int64_t nr_bytes) override {
        return inner.Read(handle, buffer, nr_bytes);
    }
    int64_t Write(FileHandle& handle, void* buffer, int64_t nr_bytes) override {
        return inner.Write(handle, buffer, nr_bytes);
    }
    bool Trim(FileHandle& handle, idx_t offset_bytes, idx_t length_bytes) override {
        return inner.Trim(handle, offset_bytes, length_bytes);
    }
    int64_t GetFileSize(FileHandle& handle) override { return inner.GetFileSize(handle); }
    timestamp_t GetLastModifiedTime(FileHandle& handle) override { return inner.GetLastModifiedTime(handle); }
    string GetVersionTag(FileHandle& handle) override { return inner.GetVersionTag(handle); }
    FileType GetFileType(FileHandle& handle) override { return inner.GetFileType(handle); }
    void Truncate(FileHandle& handle, int64_t new_size) override { inner.Truncate(handle, new_size); }
    bool DirectoryExists(const string& directory, optional_ptr<FileOpener> opener = nullptr) override {
        Check(directory);
        return inner.DirectoryExists(directory, opener);
    }
    void CreateDirectory(const string& directory, optional_ptr<FileOpener> opener = nullptr) override {
        Check(directory);
        inner.CreateDirectory(directory, opener);
    }
    void CreateDirectoriesRecursive(const string& path, optional_ptr<FileOpener> opener = nullptr) override {
        Check(path);
        inner.CreateDirectoriesRecursive(path, opener);
    }
    void RemoveDirectory(const string& directory, optional_ptr<FileOpener> opener = nullptr) override {
        Check(directory);
        inner.RemoveDirectory(directory, opener);
    }
    bool ListFiles(const string& directory, const std::function<void(const string&, bool)>& callback,
                   FileOpener* opener = nullptr) override {
        Check(directory);
        return inner.ListFiles(directory, callback, opener);
    }
    void MoveFile(const string& source, const string& target, optional_ptr<FileOpener> opener = nullptr) override {
        // Both ends are checked before anything moves, since a move reads and removes one name and
        // creates or replaces the other.
        Check(source);
        Check(target);
        inner.MoveFile(source, target, opener);
    }
    bool FileExists(const string& filename, optional_ptr<FileOpener> opener = nullptr) override {
        Check(filename);
        return inner.FileExists(filename, opener);
    }
    bool IsPipe(const string& filename, optional_ptr<FileOpener> opener = nullptr) override {
        Check(filename);
        return inner.IsPipe(filename, opener);
    }
    void RemoveFile(const string& filename, optional_ptr<FileOpener> opener = nullptr) override {
        Check(filename);
        inner.RemoveFile(filename, opener);
    }
    bool TryRemoveFile(const string& filename, optional_ptr<FileOpener> opener = nullptr) override {
        Check(filename);
        return inner.TryRemoveFile(filename, opener);
    }
    void FileSync(FileHandle& handle) override { inner.FileSync(handle); }
    // The served folder stands in for the process user's home directory, and ExpandPath leaves
    // names as they are. A name starting with "~" is therefore not expanded here and is turned
    // down by Check.
    string GetHomeDirectory() override { return folder; }
    string ExpandPath(const string& path) override { return path; }
    string PathSeparator(const string& path) override { return inner.PathSeparator(path); }
    vector<OpenFileInfo> Glob(const string& path, FileOpener* opener = nullptr) override {
        Check(path);
        auto found = inner.Glob(path, opener);
        // The server's own files are not there for a session; anything else outside is refused.
        vector<OpenFileInfo> listed;
        const auto attached = AttachedDatabaseFiles(db);
        for (auto& file : found) {
            // Each match is resolved again because a link inside the folder can point elsewhere.
            // Such a match fails the whole listing, whereas server files are left out silently, so
            // a broad pattern like "*" still works beside the database file.
            if (!MurrePathWithinFolder(file.path, folder)) RefusePath(file.path);
            if (IsServerFile(file.path, attached) || !ServerStateKind(ResolvedPath(file.path), folder).empty()) {
                continue;
            }
            listed.push_back(std::move(file));
        }
        return listed;
    }
    // Registering or removing a sub-system would act on the file system shared by the whole
    // instance, so these calls throw instead of forwarding. Listing and querying sub-systems
    // change nothing and are forwarded.
    void RegisterSubSystem(unique_ptr<FileSystem>) override { RefuseChange(); }
    void RegisterSubSystem(FileCompressionType, unique_ptr<FileSystem>) override { RefuseChange(); }
    void UnregisterSubSystem(const string&) override { RefuseChange(); }
    unique_ptr<FileSystem> ExtractSubSystem(const string&) override { RefuseChange(); }
    vector<string> ListSubSystems() override { return inner.ListSubSystems(); }
    bool CanHandleFile(const string& fpath) override { return inner.CanHandleFile(fpath); }
    void Seek(FileHandle& handle, idx_t location) override { inner.Seek(handle, location); }
    void Reset(FileHandle& handle) override { inner.Reset(handle); }
    idx_t SeekPosition(FileHandle& handle) override { return inner.SeekPosition(handle); }
    bool IsManuallySet() override { return inner.IsManuallySet(); }
    bool CanSeek() override { return inner.CanSeek(); }
    bool OnDiskFile(FileHandle& handle) override { return inner.OnDiskFile(handle); }
    unique_ptr<FileHandle> OpenCompressedFile(QueryContext context, unique_ptr<FileHandle> handle,
                                              bool write) override {
        return inner.OpenCompressedFile(context, std::move(handle), write);
    }
    std::string GetName() const override { return "MurreConfinedFileSystem"; }
    void SetDisabledFileSystems(const vector<string>&) override { RefuseChange(); }
    bool SubSystemIsDisabled(const string& name) override { return inner.SubSystemIsDisabled(name); }

   private:
    DatabaseInstance& db;
    FileSystem& inner;
    std::string folder;
    MurreServerOwnFiles own;

    // Marked noreturn, which is what lets ExtractSubSystem call it without returning a value.
    [[noreturn]] static void RefuseChange() {
        throw PermissionException("The file systems of the instance cannot be changed %s", kSessionWord);
    }
};

// The client file system DuckDB's functions use, with the confined one below it.
class ConfinedClientFileSystem : public OpenerFileSystem {
   public:
    // Wraps the instance's file system, not the context's current client one, so confining a
    // context again does not stack one wrapper on another.
    ConfinedClientFileSystem(ClientContext& context, std::string folder, MurreServerOwnFiles own)
        : context(context),
          confined(*context.db, *DBConfig::GetConfig(context).file_system, std::move(folder), std::move(own)) {}

    // The base class asks for a mutable reference from a const method, hence the cast; the member
    // itself is not declared const.
    FileSystem& GetFileSystem() const override { return const_cast<ConfinedFileSystem&>(confined); }
    optional_ptr<FileOpener> GetOpener() const override { return ClientData::Get(context).file_opener.get(); }

   private:
    ClientContext& context;
    ConfinedFileSystem confined;
};

// Progress bars print on the serving process's own output, which is no session's.
bool PrintsProgress(const std::string& name) {
    return StringUtil::CIEquals(name, "enable_progress_bar_print") ||
           StringUtil::CIEquals(name, "enable_print_progress_bar");
}

// Only the settings of the session's own connection, and only for it.
std::string RefuseSet(ClientContext& context, const SetStatement& set) {
    // Session variables are not settings, so they pass without a verdict. For the rest an empty
    // string means allowed, and a non-empty one is the message for the client.
    if (set.scope == SetScope::VARIABLE) return {};
    auto verb = set.set_type == SetType::RESET ? "RESET" : "SET";
    // Tested ahead of the general verdict, so these names are refused in whatever scope they are
    // set.
    if (PrintsProgress(set.name)) return StringUtil::Format("%s %s is not allowed %s", verb, set.name, kSessionWord);
    switch (ConfinedSettingVerdict(context, Confinement::REMOTE_SESSION, set.name, set.scope)) {
        case SettingVerdict::ALLOWED:
            return {};
        case SettingVerdict::REFUSED:
            return StringUtil::Format("%s %s is not allowed %s", verb, set.name, kSessionWord);
        case SettingVerdict::REFUSED_GLOBAL:
            break;
    }
    return StringUtil::Format("%s GLOBAL (of %s) is not allowed %s", verb, set.name, kSessionWord);
}

bool ReadOnlyPragma(const std::string& name) {
    if (PrintsProgress(name)) return false;
    auto use = ClassifyFunction(StringUtil::Lower(name));
    return use && ConfinementAllows(Confinement::REMOTE_SESSION, *use);
}

// The unqualified names of the functions the server's settings call.
std::unordered_set<std::string> ServerFunctionNames(ClientContext& context) {
    std::unordered_set<std::string> names;
    auto& config = DBConfig::GetConfig(context);
    for (auto& entry : config.extension_parameters) {
        auto lower = StringUtil::Lower(entry.first);
        if (!(StringUtil::StartsWith(lower, "murre_") || StringUtil::StartsWith(lower, "whoami_")) ||
            !StringUtil::EndsWith(lower, "_function")) {
            continue;
        }
        Value value;
        if (context.db->TryGetCurrentSetting(entry.first, value) && !value.IsNull()) {
            auto parts = StringUtil::Split(value.ToString(), '.');
            if (!parts.empty()) names.insert(StringUtil::Lower(parts.back()));
        }
    }
    // Reserved whether or not a setting refers to it.
    names.insert("whoami");
    return names;
}

bool IsFunctionType(CatalogType type) {
    switch (type) {
        case CatalogType::MACRO_ENTRY:
        case CatalogType::TABLE_MACRO_ENTRY:
        case CatalogType::SCALAR_FUNCTION_ENTRY:
        case CatalogType::TABLE_FUNCTION_ENTRY:
        case CatalogType::AGGREGATE_FUNCTION_ENTRY:
        case CatalogType::PRAGMA_FUNCTION_ENTRY:
            return true;
        default:
            return false;
    }
}

// A schema under the name of a catalog, or of the engine's own schemas, would make the host's
// two-part names read as the session's schema.
std::string RefuseSchemaName(ClientContext& context, const std::string& name) {
    bool reserved = false;
    // Names are compared without regard to case, as the engine resolves them, so "Temp" is
    // reserved just like "temp". The names of the databases attached at that moment are added
    // below.
    for (auto* special : {"system", "temp", "information_schema", "pg_catalog"}) {
        reserved |= StringUtil::CIEquals(name, special);
    }
    for (auto& database : DatabaseManager::Get(*context.db).GetDatabases()) {
        reserved |= StringUtil::CIEquals(name, database->GetName());
    }
    if (!reserved) return {};
    return StringUtil::Format(
        "Schema name \"%s\" is not allowed %s: it is reserved for a catalog or the engine's "
        "own schemas",
        name, kSessionWord);
}

// Shared by CREATE, DROP and ALTER. Secrets are refused by type alone, before any name is
// considered. Only the unqualified name is compared, so a function of the same name in another
// schema is refused too. Tables, views and other entries pass without the settings being read.
std::string RefuseFunctionChange(ClientContext& context, CatalogType type, const std::string& name) {
    if (type == CatalogType::SECRET_ENTRY) return StringUtil::Format("Secrets cannot be changed %s", kSessionWord);
    if (!IsFunctionType(type) || !ServerFunctionNames(context).count(StringUtil::Lower(name))) return {};
    return StringUtil::Format("Function %s is called by the server's settings and cannot be changed %s", name,
                              kSessionWord);
}

}  // namespace

// The folder must already be absolute with its links resolved, as MurreServedDatabaseFolder
// returns it, because only the path is resolved here. With an empty folder no path is within, so a
// session over an in-memory database reaches no files at all.
bool MurrePathWithinFolder(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    auto resolved = ResolvedPath(path);
    return !resolved.empty() && AtOrBelow(resolved, folder);
}

std::string MurreServedDatabaseFolder(ClientContext& context) {
    std::string path;
    // Looking up the default database needs an active transaction, which this call provides. The
    // early return leaves the path empty, and that becomes an empty folder below.
    context.RunFunctionInTransaction([&] {
        auto name = DatabaseManager::GetDefaultDatabase(context);
        auto database = DatabaseManager::Get(context).GetDatabase(context, name);
        if (!database || database->IsSystem() || database->IsTemporary()) return;
        auto& storage = database->GetStorageManager();
        if (!storage.InMemory()) path = storage.GetDBPath();
    });
    if (path.empty() || path == IN_MEMORY_PATH || HasScheme(path)) return {};
    // With working directory "/srv", the path "sub/x.db" becomes "/srv/sub/x.db" and the folder
    // "/srv/sub". The absolute path always contains a slash; when the only one is at position 0,
    // as in "/x.db", the folder is "/" instead of an empty string.
    auto absolute = path[0] == '/' ? path : FileSystem::GetWorkingDirectory() + "/" + path;
    auto slash = absolute.find_last_of('/');
    auto directory = slash == 0 ? std::string("/") : absolute.substr(0, slash);
    char buffer[PATH_MAX];
    if (!::realpath(directory.c_str(), buffer)) return {};
    return buffer;
}

void MurreConfineFileAccess(ClientContext& context, const std::string& folder, MurreServerOwnFiles own) {
    // Resolved once here because IsOwnFile compares plain text with resolved paths; an entry given
    // through a link would otherwise never match.
    for (auto& file : own.files) file = ResolvedPath(file);
    for (auto& each : own.folders) each = ResolvedPath(each);
    // Replaces the file system of this one context only, so other connections of the instance keep
    // theirs. The context's client data owns the wrapper, which keeps it from outliving the
    // context it refers to.
    ClientData::Get(context).client_file_system = make_uniq<ConfinedClientFileSystem>(context, folder, std::move(own));
}

std::string MurreRemoteStatementRefusal(ClientContext& context, const SQLStatement& statement) {
    switch (statement.type) {
        case StatementType::LOAD_STATEMENT:
        case StatementType::UPDATE_EXTENSIONS_STATEMENT:
            return StringUtil::Format("INSTALL and LOAD are not allowed %s", kSessionWord);
        case StatementType::ATTACH_STATEMENT:
        case StatementType::DETACH_STATEMENT:
            return StringUtil::Format("ATTACH and DETACH are not allowed %s", kSessionWord);
        case StatementType::SET_STATEMENT:
            return RefuseSet(context, statement.Cast<SetStatement>());
        case StatementType::PRAGMA_STATEMENT: {
            auto& pragma = statement.Cast<PragmaStatement>();
            if (ReadOnlyPragma(pragma.info->name)) return {};
            return StringUtil::Format("PRAGMA %s is not allowed %s", pragma.info->name, kSessionWord);
        }
        case StatementType::CREATE_STATEMENT: {
            auto& info = *statement.Cast<CreateStatement>().info;
            if (info.type == CatalogType::SCHEMA_ENTRY) {
                return RefuseSchemaName(context, info.Cast<CreateSchemaInfo>().schema);
            }
            std::string name;
            // The cast is valid just for function and macro entries. For other types the name
            // stays empty and RefuseFunctionChange decides by type, which is how CREATE SECRET is
            // caught.
            if (IsFunctionType(info.type)) name = info.Cast<CreateFunctionInfo>().name;
            return RefuseFunctionChange(context, info.type, name);
        }
        case StatementType::DROP_STATEMENT: {
            auto& info = *statement.Cast<DropStatement>().info;
            return RefuseFunctionChange(context, info.type, info.name);
        }
        case StatementType::ALTER_STATEMENT: {
            auto& info = *statement.Cast<AlterStatement>().info;
            return RefuseFunctionChange(context, info.GetCatalogType(), info.name);
        }
        case StatementType::PREPARE_STATEMENT:
            // PREPARE and EXPLAIN are judged by the statement they carry, since wrapping a refused
            // statement could otherwise get it executed later or through EXPLAIN ANALYZE. Nested
            // wrappers are unwrapped one by one.
            return MurreRemoteStatementRefusal(context, *statement.Cast<PrepareStatement>().statement);
        case StatementType::EXPLAIN_STATEMENT:
            return MurreRemoteStatementRefusal(context, *statement.Cast<ExplainStatement>().stmt);
        // Queries, data changes and the like are not judged by their type; the files they open
        // through the client file system are still checked there, path by path.
        default:
            return {};
    }
}

}  // namespace duckdb
