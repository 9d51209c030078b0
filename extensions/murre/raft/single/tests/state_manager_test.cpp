// The durable state manager: backends, keys, stored configuration and state, damaged files,
// and saves that fail: the server stops and grants no vote.
#include <gtest/gtest.h>

#include <thread>

#include "extensions/murre/raft/core/params.hpp"
#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/raft/single/durable_state_manager.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"
#include "extensions/murre/raft/single/tests/fault_file_system.hpp"
#include "extensions/murre/raft/single/tests/store_test_support.hpp"
#include "extensions/murre/testing/core/threaded_cluster.hpp"

namespace murre_test {
namespace {

using duckdb::MurreClusterOptions;
using duckdb::MurreDurableStateManager;
using duckdb::MurreRaftPeerEndpoint;

// Members have ids from 1 up, names "n1", "n2" and so on, and endpoints "mem:1", "mem:2" and so
// on. The cluster test further down builds its own configuration with the same ids and endpoints,
// so that all three servers agree on who the peers are.
std::vector<MurreRaftPeerEndpoint> Members(int n = 3) {
    std::vector<MurreRaftPeerEndpoint> out;
    for (int id = 1; id <= n; id++)
        out.push_back({static_cast<uint64_t>(id), "n" + std::to_string(id), "mem:" + std::to_string(id)});
    return out;
}

// A scratch directory and the options of one manager. Tests may change options before Open, and
// successive calls to Open work on the same files, which is how a restart is played. The manager
// is given a reference to fs, so it must be destroyed before this struct.
struct ManagerDir {
    TempDir tmp{"raft-mgr"};
    duckdb::unique_ptr<duckdb::FileSystem> fs = LocalFs();
    MurreClusterOptions options;

    explicit ManagerDir(const std::string& backend = "", const std::string& key = "") {
        options.raft_log_dir = (tmp / "raft").string();
        options.raft_log_store = backend;
        options.raft_log_encryption_key = key;
        options.group_id = "g1";
    }
    std::unique_ptr<MurreDurableStateManager> Open() {
        return std::make_unique<MurreDurableStateManager>(*fs, Members(), options);
    }
    std::string OpenError() {
        // The manager is dropped inside the call, so an open that succeeds leaves nothing holding
        // the directory.
        return ErrorOf([&] { Open(); });
    }
    std::string File(const std::string& name) const { return options.raft_log_dir + "/" + name; }
};

TEST(StateManager, BackendTable) {
    struct Case {
        const char* backend;
        const char* reported;  // empty: refused
        const char* subdirectory;
    };
    // An empty name means the segmented store. Names must match exactly: "Segmented" and "
    // segmented" are refused, so neither case nor blanks are forgiven. Each backend keeps its log
    // in a subdirectory of its own.
    const Case cases[] = {
        {"", "segmented", "log"},
        {"segmented", "segmented", "log"},
        {"duckdb_encrypted", "duckdb_encrypted", "duckdb-log"},
        {"duckdb_encrypted_shared", "duckdb_encrypted_shared", "shared-duckdb-log"},
        {"Segmented", "", ""},
        {" segmented", "", ""},
        {"x", "", ""},
    };
    for (const auto& c : cases) {
        // Each row gets a key, as the encrypted backends do not open without one. The segmented
        // store opens with it too, and still reports itself as not encrypted.
        ManagerDir d(c.backend, "k1");
        if (!*c.reported) {
            EXPECT_EQ(d.OpenError(), std::string("unsupported Murre durable Raft log store backend: ") + c.backend);
            continue;
        }
        {
            auto mgr = d.Open();
            EXPECT_EQ(mgr->backend(), c.reported);
            EXPECT_EQ(mgr->server_id(), 2);
            EXPECT_EQ(mgr->read_state(), nullptr);
            EXPECT_EQ(mgr->encrypted(), std::string(c.reported) != "segmented");
            const auto key_id = duckdb::MurreDurableStorageEncryptionKeyId(mgr->duckdb_store(), mgr->shared_store());
            // rfind at position 0 tests for a prefix. For the segmented store the prefix is empty
            // and matches anything, so for that row the check on the next line is the one that
            // counts.
            EXPECT_EQ(key_id.rfind(mgr->encrypted() ? "sha256:" : "", 0), 0u);
            EXPECT_EQ(key_id.empty(), !mgr->encrypted());
            auto log = mgr->load_log_store();
            AppendAll(*log, {"a", "b"});
            // Term 7 and a vote for server 3 are saved, then read back through a second manager on
            // the same directory. The scope around this closes the first one.
            mgr->save_state(nuraft::srv_state(7, 3));
        }
        EXPECT_TRUE(std::filesystem::is_directory(d.File(c.subdirectory))) << c.backend;
        auto mgr = d.Open();
        EXPECT_EQ(Held(*mgr->load_log_store()), "a,b") << c.backend;
        ASSERT_TRUE(mgr->read_state()) << c.backend;
        EXPECT_EQ(mgr->read_state()->get_term(), 7u);
        EXPECT_EQ(mgr->read_state()->get_voted_for(), 3);
        // Only the segmented backend writes the state to a plain file. The encrypted ones must
        // not, as term and vote would then lie unencrypted beside the log, yet the state still
        // came back above.
        EXPECT_EQ(std::filesystem::exists(d.File("raft-state.bin")), std::string(c.reported) == "segmented");
    }
}

TEST(StateManager, FirstConfigurationAndStoredOnes) {
    ManagerDir d;
    d.options.peers = duckdb::ParseMurreClusterPeers("n1=murre://127.0.0.1:1,n2:learner=murre://127.0.0.1:2");
    // The raft ids are set by hand so that n2 is matched with member 2. Member 3 has no peer entry
    // at all and becomes an ordinary voter.
    for (auto& peer : d.options.peers) peer.raft_id = peer.node_id == "n2" ? 2 : 1;
    {
        auto mgr = d.Open();
        auto config = mgr->load_config();
        ASSERT_EQ(config->get_servers().size(), 3u);
        for (int i = 0; i < 3; i++) {
            const auto& s = config->get_servers()[i];
            EXPECT_EQ(s->get_id(), i + 1);
            EXPECT_EQ(s->get_endpoint(), "mem:" + std::to_string(i + 1));
            EXPECT_EQ(s->get_aux(), "n" + std::to_string(i + 1));
            // The loop counts from 0 and ids from 1, so i == 1 is server 2, the one marked as a
            // learner.
            EXPECT_EQ(s->is_learner(), i == 1);
            EXPECT_EQ(s->get_priority(), 1);
            EXPECT_EQ(s->get_dc_id(), 0);
        }
        // The new configuration differs from the first in both its log index (5) and its only
        // server (9), so the checks can tell which of the two was loaded.
        nuraft::cluster_config next(5, 0);
        next.get_servers().push_back(nuraft::cs_new<nuraft::srv_config>(9, "mem:9"));
        mgr->save_config(next);
        EXPECT_EQ(mgr->load_config()->get_log_idx(), 5u);
    }
    auto mgr = d.Open();
    // A stored configuration wins over the member list passed to the constructor. Were it built
    // anew from Members on each start, membership changes made at run time would be lost.
    EXPECT_EQ(mgr->load_config()->get_log_idx(), 5u);
    EXPECT_EQ(mgr->load_config()->get_servers().at(0)->get_id(), 9);

    // The older 12-byte state: term, then vote.
    std::string legacy(12, '\0');
    // Numbers are little-endian: bytes 0 to 7 hold the term, here 4, and bytes 8 to 11 the vote,
    // here 1.
    legacy[0] = 4;
    legacy[8] = 1;
    // The old payload goes in with a valid checksum, so the test is about the layout alone and not
    // about damage.
    duckdb::MurreWriteChecksummedDurableRecord(*d.fs, d.File("raft-state.bin"), legacy);
    mgr.reset();
    mgr = d.Open();
    ASSERT_TRUE(mgr->read_state());
    EXPECT_EQ(mgr->read_state()->get_term(), 4u);
    EXPECT_EQ(mgr->read_state()->get_voted_for(), 1);
}

TEST(StateManager, StoredFilesTable) {
    struct Case {
        const char* what;
        std::string backend;
        std::function<void(ManagerDir&)> lay;
        const char* error;  // prefix; empty: opens
    };
    // Makes a step that reads one stored file, changes its bytes and writes it back. The file must
    // already exist: the state is saved by the loop below, and the first configuration by the
    // constructor.
    auto edit = [](const char* file, std::function<void(std::string&)> change) {
        return [file, change](ManagerDir& d) {
            auto bytes = read_file(d.File(file));
            change(bytes);
            write_file(d.File(file), bytes);
        };
    };
    // A file of full length with a wrong bit fails its checksum, while a file cut short is
    // reported as an invalid record. In both cases opening refuses and does not fall back to a
    // fresh state, because a server that forgot its vote could vote twice in one term.
    const Case cases[] = {
        {"config's last byte flipped", "", edit("raft-config.bin", [](std::string& b) { b.back() ^= 1; }),
         "durable Raft state checksum mismatch"},
        {"state's last byte flipped", "", edit("raft-state.bin", [](std::string& b) { b.back() ^= 1; }),
         "durable Raft state checksum mismatch"},
        {"state cut in its checksum", "", edit("raft-state.bin", [](std::string& b) { b.resize(b.size() - 3); }),
         "durable Raft state record is invalid"},
        {"config cut in its payload", "", edit("raft-config.bin", [](std::string& b) { b.resize(12); }),
         "durable Raft state record is invalid"},
        {"a .tmp beside each", "",
         [](ManagerDir& d) {
             // Junk in a .tmp file must neither be read nor stop the start; the state saved
             // before, with term 3, is still the one in force.
             write_file(d.File("raft-state.bin.tmp"), "junk");
             write_file(d.File("raft-config.bin.tmp"), "junk");
         },
         ""},
        {"plaintext state beside an encrypted log", "duckdb_encrypted",
         [](ManagerDir& d) { write_file(d.File("raft-state.bin"), "x"); },
         "plaintext durable Raft manager blob is not allowed with encrypted DuckDB log store: "},
        {"plaintext config beside the shared log", "duckdb_encrypted_shared",
         [](ManagerDir& d) { write_file(d.File("raft-config.bin"), "x"); },
         "plaintext durable Raft manager blob is not allowed with encrypted DuckDB log store: "},
    };
    for (const auto& c : cases) {
        ManagerDir d(c.backend, "k1");
        {
            // With the segmented store this creates the files the rows damage. With an encrypted
            // one the state goes into the database, so the plain file that lay adds is out of
            // place and refused.
            auto mgr = d.Open();
            mgr->save_state(nuraft::srv_state(3, 1));
        }
        c.lay(d);
        // Read after the damage is done, so the comparison shows that a refused open leaves the
        // damaged file as it found it.
        const auto before = read_file(d.File("raft-state.bin"));
        const auto error = d.OpenError();
        if (*c.error) {
            // Only the start of the message is compared, as some messages go on after the text in
            // the table.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
            EXPECT_EQ(read_file(d.File("raft-state.bin")), before) << c.what;
        } else {
            EXPECT_EQ(error, "") << c.what;
            EXPECT_EQ(d.Open()->read_state()->get_term(), 3u) << c.what;
        }
    }
}

TEST(StateManager, KeyTable) {
    TempDir tmp{"raft-key"};
    auto fs = LocalFs();
    struct Case {
        const char* what;
        std::string inline_key;
        // Called once the row runs, not when the table is built, so each key file is written just
        // before it is read.
        std::function<std::string()> key_file;  // its path
        const char* key;                        // empty: refused with `error`
        const char* error;
    };
    // name and bytes are copied into the returned function, since the arguments are gone by the
    // time it runs. tmp is held by reference and outlives the table.
    auto file_of = [&](const std::string& name, const std::string& bytes) {
        return [&tmp, name, bytes] {
            write_file(tmp / name, bytes);
            return (tmp / name).string();
        };
    };
    // An inline key comes before a file, and line ends at the end of either are stripped:
    // "inline\r\n" gives "inline". The size limit applies to the file's raw bytes, so 4,096 pass
    // and 4,097 do not. Four bytes of CR and LF pass the size check but leave nothing after
    // stripping, which is a different error from an empty file.
    const Case cases[] = {
        {"inline, before a file", "inline\r\n", file_of("k0", "from-file"), "inline", ""},
        {"a file ending in LF", "", file_of("k1", "abc\n"), "abc", ""},
        {"4,096 bytes", "", file_of("k2", std::string(4096, 'k')), "", ""},
        {"4,097 bytes", "", file_of("k3", std::string(4097, 'k')), "",
         "DuckDB Raft log encryption key file must be 1..4096 bytes"},
        {"0 bytes", "", file_of("k4", ""), "", "DuckDB Raft log encryption key file must be 1..4096 bytes"},
        {"only CR and LF", "", file_of("k5", "\r\n\n\r"), "", "DuckDB Raft log encryption key file must not be empty"},
        {"no file named", "", [] { return std::string(); }, "",
         "DuckDB Raft log encryption key file must not be empty"},
        {"a missing file", "", [&] { return (tmp / "missing").string(); }, "",
         "DuckDB Raft log encryption key file does not exist: "},
        {"a directory", "",
         [&] {
             // A directory at the key path is reported in the same way as a missing file.
             std::filesystem::create_directories(tmp / "dir");
             return (tmp / "dir").string();
         },
         "", "DuckDB Raft log encryption key file does not exist: "},
        {"an inline key of line ends", "\n", [] { return std::string(); }, "",
         "DuckDB Raft log encryption key must not be empty"},
    };
    for (const auto& c : cases) {
        MurreClusterOptions options;
        options.raft_log_encryption_key = c.inline_key;
        options.raft_log_encryption_key_file = c.key_file();
        std::string key;
        const auto error = ErrorOf([&] { key = duckdb::MurreResolveDurableRaftLogEncryptionKey(*fs, options); });
        if (*c.error) {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
        } else {
            EXPECT_EQ(error, "") << c.what;
            // The row with 4,096 bytes leaves both key and error empty, so an empty key in a row
            // that succeeds stands for that long string.
            EXPECT_EQ(key, *c.key ? std::string(c.key) : std::string(4096, 'k')) << c.what;
        }
    }
    // The encrypted backend refuses to start without a key.
    ManagerDir d("duckdb_encrypted");
    // With neither a key nor a key file set, the message is the one about the file, because the
    // lookup goes on to the file when no inline key is given.
    EXPECT_EQ(d.OpenError(), "DuckDB Raft log encryption key file must not be empty");
}

TEST(StateManager, AFailedSaveIsReportedAndThrownOn) {
    TempDir tmp{"raft-mgr"};
    FaultFileSystem fs;
    MurreClusterOptions options;
    options.raft_log_dir = (tmp / "raft").string();
    // Set before the manager is built, so that its very first save, that of the starting
    // configuration, already fails.
    fs.FailSyncs(true);
    testing::internal::CaptureStderr();
    // The first configuration's save keeps its rule: reported, not thrown.
    MurreDurableStateManager mgr(fs, Members(), options);
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Murre durable state manager rejected persisted config: injected file sync failure"),
              std::string::npos)
        << err;
    // The manager still serves the configuration it built in memory although storing it failed.
    EXPECT_EQ(mgr.load_config()->get_servers().size(), 3u);

    testing::internal::CaptureStderr();
    // Unlike the first configuration, a state or a later configuration that cannot be stored must
    // reach the caller as an exception: a server that took the save as done could answer with a
    // vote it forgets after a restart.
    EXPECT_EQ(ErrorOf([&] { mgr.save_state(nuraft::srv_state(5, 1)); }), "injected file sync failure");
    nuraft::cluster_config next(9, 0);
    EXPECT_EQ(ErrorOf([&] { mgr.save_config(next); }), "injected file sync failure");
    // Here the call only prints its message and returns, so the test can go on.
    mgr.system_exit(5);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Murre durable state manager rejected persisted state: injected file sync failure\n"),
              std::string::npos);
    EXPECT_NE(err.find("[murre-raft] NuRaft requested system exit (raft_err code 5) -- process will terminate\n"),
              std::string::npos);
    // What failed to save is not kept in memory either: there is still no state, and the
    // configuration is the first one with log index 0, not the one with 9.
    EXPECT_EQ(mgr.read_state(), nullptr);
    EXPECT_EQ(mgr.load_config()->get_log_idx(), 0u);
    fs.FailSyncs(false);
}

// Node 2 of three keeps its state in a manager whose saves fail: it must stop, not vote.
TEST(StateManager, AServerWhoseStateCannotBeSavedGrantsNoVote) {
    using namespace nuraft;
    using namespace nuraft::testing;
    TempDir tmp{"raft-mgr"};
    FaultFileSystem fs;
    MurreClusterOptions options;
    options.raft_log_dir = (tmp / "raft").string();
    // Built while syncs still work, so the first configuration is stored and only the saves made
    // by the running server fail.
    auto failing = std::make_shared<MurreDurableStateManager>(fs, Members(), options);
    fs.FailSyncs(true);

    // Alone first: a vote request of a newer term gets no grant.
    {
        // Its peers have no server, but a pre-vote it sends them must find a line that answers nothing.
        Hub hub;
        // One single-threaded pool for each id, as the hub's lines to the peers need one even
        // where no server answers.
        for (int id = 1; id <= 3; id++) hub.threads[id] = std::make_unique<qm::ThreadPool>(1);
        auto scheduler = cs_new<ThreadScheduler>();
        auto ctx = cs_new<context>(failing, cs_new<NullMachine>(), cs_new<MemListener>(hub, 2), nullptr,
                                   cs_new<MemFactory>(hub), scheduler, standard_raft_params());
        auto server = cs_new<raft_server>(ctx);
        server->start_server(false);
        ::testing::internal::CaptureStderr();
        // Votes of ever newer terms until it stops: none is granted.
        int granted = 0;
        const auto until = Clock::now() + std::chrono::seconds(5);
        // Each request has a higher term than the last, so none can be turned down merely for
        // being old, and each would make the server store a new term. The pause gives it time to
        // stop, and the five-second limit keeps a server that never stops from hanging the test.
        for (std::uint64_t term = 5; !server->has_exited() && Clock::now() < until; term++) {
            // Server 1 asks server 2 for its vote. The zeros describe an empty log, and server 2's
            // log is empty too, so the candidate's log is no ground for refusal and only the
            // failed save is.
            req_msg vote(term, msg_type::request_vote_request, 1, 2, 0, 0, 0);
            auto answer = server->process_req(vote, req_ext_params{});
            // No answer at all counts as no grant.
            if (answer && answer->get_accepted()) granted++;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(granted, 0);
        EXPECT_TRUE(server->has_exited());
        EXPECT_EQ(failing->read_state(), nullptr);
        server->shutdown();
    }

    // In a cluster: the other two elect a leader; node 2 stops and never stores a vote.
    auto failing_again = std::make_shared<MurreDurableStateManager>(fs, Members(), [&] {
        // The first manager is still alive and keeps its directory, so this one needs another.
        // Syncs still fail while it is built, which is allowed, since a failed save of the first
        // configuration is not thrown.
        auto o = options;
        o.raft_log_dir = (tmp / "raft2").string();
        return o;
    }());
    auto config = cs_new<cluster_config>();
    Hub hub;
    for (int id = 1; id <= 3; id++) {
        config->get_servers().push_back(cs_new<srv_config>(id, "mem:" + std::to_string(id)));
        hub.threads[id] = std::make_unique<qm::ThreadPool>(1);
    }
    auto scheduler = cs_new<ThreadScheduler>();
    std::vector<ptr<raft_server>> servers;
    ::testing::internal::CaptureStderr();
    for (int id = 1; id <= 3; id++) {
        // Only server 2 gets the failing manager; the others keep their state in memory. Two of
        // three votes are a majority, so servers 1 and 3 can elect a leader without it.
        ptr<state_mgr> mgr = id == 2 ? ptr<state_mgr>(failing_again) : cs_new<MemMgr>(id, config);
        auto ctx = cs_new<context>(mgr, cs_new<NullMachine>(), cs_new<MemListener>(hub, id), nullptr,
                                   cs_new<MemFactory>(hub), scheduler, standard_raft_params());
        servers.push_back(cs_new<raft_server>(ctx));
    }
    for (auto& s : servers) s->start_server(false);
    ptr<raft_server> leader;
    const auto until = Clock::now() + std::chrono::seconds(10);
    // Waits for both events, a leader seen and server 2 stopped, in whichever order they come. If
    // ten seconds pass first, the checks below fail instead of the loop hanging.
    while (Clock::now() < until && (!leader || !servers[1]->has_exited())) {
        for (auto& s : servers)
            if (s->is_leader()) leader = s;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The servers are shut down before the hub's threads go, as they send through them. The
    // captured output is read last, when the messages of both are in it.
    for (auto& s : servers) s->shutdown();
    for (auto& [id, th] : hub.threads) th.reset();
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(leader);
    // To lead, server 2 would first have to store a new term and a vote for itself, and that is
    // the save that fails.
    EXPECT_NE(leader, servers[1]);
    EXPECT_TRUE(servers[1]->has_exited());
    EXPECT_EQ(failing_again->read_state(), nullptr);
    EXPECT_NE(err.find("Murre durable state manager rejected persisted state"), std::string::npos);
    fs.FailSyncs(false);
}

}  // namespace
}  // namespace murre_test
