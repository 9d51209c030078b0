#pragma once
// Small fixtures of the snapshot tests: a scratch directory, a database with one group, the
// harness in a child process, and the refusal text of a call.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace snapshot_test {

template <class T>
std::string LittleEndian(T v) {
    std::string s;
    duckdb::MurreAppendLittleEndian<T>(s, v);
    return s;
}
inline std::string Le16(std::uint16_t v) {
    return LittleEndian(v);
}
inline std::string Le32(std::uint32_t v) {
    return LittleEndian(v);
}
inline std::string Le64(std::uint64_t v) {
    return LittleEndian(v);
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string RefusalOf(const std::function<void()>& f) {
    try {
        f();
    } catch (std::exception& e) {
        return duckdb::ErrorData(e).RawMessage();
    }
    return "";
}

inline void Exec(duckdb::Connection& c, const std::string& sql) {
    auto result = c.Query(sql);
    ASSERT_FALSE(result->HasError()) << result->GetError() << "\n" << sql;
}

class ScratchDir {
   public:
    ScratchDir() {
        char pattern[] = "/tmp/snapshot-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

   private:
    std::string path_;
};

struct RunResult {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
};

// Runs `argv` through the shell, each word quoted; standard error joins standard output.
inline RunResult RunQuoted(const std::vector<std::string>& argv) {
    std::string command;
    for (auto& a : argv) {
        command += " '";
        for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "'";
    }
    command += " 2>&1";
    RunResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
        // The shell reports a child killed by a signal as 128 + the signal.
    } else if (WIFSIGNALED(status)) {
        result.status = 128 + WTERMSIG(status);
    }
    return result;
}

// Runs qm-harness murre-snapshot with `args`.
inline RunResult Harness(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QM_HARNESS, "murre-snapshot"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunQuoted(argv);
}

// The "digest G H" line of a harness run's output.
inline std::string DigestLine(const std::string& out, const std::string& group) {
    const auto key = "digest " + group + " ";
    const auto at = out.rfind(key);
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
}

}  // namespace snapshot_test
