// The setup hook: the MCP server for a non-terminal standard input, sync threads in local
// mode only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <fstream>

#include "common/testing/scoped.hpp"
#include "src/shell/startup.hpp"

namespace {

namespace fs = std::filesystem;
using qm::testing::ScopedEnv;

// Runs the setup hook with different files as standard input and records which starters it calls.
// The starters are replaced by functions that set a flag in Started, so no server or sync thread
// runs. The kind of standard input decides mcp, while config.toml in the temporary data directory
// decides sync.
struct Started {
    bool mcp = false;
    bool sync = false;
};

Started run_setup_with_stdin(int fd) {
    Started s;
    shell::SetupStarters starters;
    starters.mcp = [&](std::shared_ptr<app::AppHandle>, int) { s.mcp = true; };
    starters.sync = [&](std::shared_ptr<app::AppHandle>, std::string, std::string, std::uint64_t, db::DbSender) {
        s.sync = true;
    };
    // Descriptor 0 belongs to the whole process, so it is kept aside and put back once the hook
    // returns.
    int saved = ::dup(0);
    ::dup2(fd, 0);
    shell::setup_app(nullptr, {}, starters);
    ::dup2(saved, 0);
    ::close(saved);
    return s;
}

TEST(SetupHook, StartsMcpForPipesAndFilesButNotATerminal) {
    qm::testing::TempDir tmp("qm-setup");
    ScopedEnv data_env("QUILLMARSH_DATA_DIR", tmp.path().string());
    int master = -1, slave = -1;
    // The slave end of a pseudo-terminal counts as a terminal even where the tests run without
    // one.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int null_fd = ::open("/dev/null", O_RDONLY);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);

    Started on_pty = run_setup_with_stdin(slave);
    EXPECT_FALSE(on_pty.mcp);
    EXPECT_TRUE(on_pty.sync);
    EXPECT_TRUE(run_setup_with_stdin(null_fd).mcp);
    EXPECT_TRUE(run_setup_with_stdin(pipe_fds[0]).mcp);

    // A [server] table without url leaves the whole file ignored: local mode.
    std::ofstream(tmp / "config.toml") << "[server]\ncatalog = \"x\"\n";
    EXPECT_TRUE(run_setup_with_stdin(slave).sync);
    std::ofstream(tmp / "config.toml") << "[server]\nurl = \"https://example.test\"\n";
    Started server = run_setup_with_stdin(null_fd);
    EXPECT_FALSE(server.sync);
    EXPECT_TRUE(server.mcp);
    for (int fd : {master, slave, null_fd, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

}  // namespace
