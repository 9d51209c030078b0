// Connection-level provisioning against a real PostgreSQL 15 server run by the test as the
// unprivileged user "nobody": URL and key=value strings, a wrong password, and TLS, with a
// server that accepts TLS connections only.
#include <gtest/gtest.h>
#include <pwd.h>

#include "flight_test_support.hpp"
#include "sessionferry/src/provision/provision.hpp"

using namespace sf_delivery_test;
using sessionferry::provision::provision_with_multilake;

namespace {

const char* kBin = "/usr/lib/postgresql/15/bin";

int sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

class Postgres {
   public:
    std::string skip;
    int port = 0;
    fs::path dir;

    explicit Postgres(const fs::path& base) : dir(base / "pg") {
        passwd* nobody = ::getpwnam("nobody");
        if (!nobody || !fs::exists(fs::path(kBin) / "initdb")) {
            skip = "PostgreSQL 15 or the user nobody is not available";
            return;
        }
        fs::create_directories(dir);
        auto p = [&](const char* n) { return (base / n).string(); };
        write_file(base / "pw", "right-pw\n");
        write_file(base / "san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        bool certs = sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=pg-ca -keyout " + p("ca.key") +
                        " -out " + p("ca.pem")) == 0 &&
                     sh("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + p("server.key") +
                        " -out " + p("server.csr")) == 0 &&
                     sh("openssl x509 -req -days 2 -in " + p("server.csr") + " -CA " + p("ca.pem") + " -CAkey " +
                        p("ca.key") + " -CAcreateserial -extfile " + p("san.ext") + " -out " + p("server.pem")) == 0;
        if (!certs) {
            skip = "openssl could not make certificates";
            return;
        }
        fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        if (sh("chown -R nobody " + base.string()) != 0 || sh("chmod 600 " + p("server.key")) != 0) {
            skip = "cannot hand the folder to nobody";
            return;
        }
        std::string as_nobody = "runuser -u nobody -- ";
        if (sh(as_nobody + kBin + "/initdb -D " + dir.string() + " -U admin --pwfile=" + p("pw") +
               " --auth=scram-sha-256") != 0) {
            skip = "initdb as nobody failed";
            return;
        }
        qm::testing::ReservedPort reserved;
        port = reserved.port();
        write_file(dir / "postgresql.conf",
                   "listen_addresses = '127.0.0.1'\nport = " + std::to_string(port) + "\nunix_socket_directories = '" +
                       dir.string() + "'\nssl = on\nssl_cert_file = '" + p("server.pem") + "'\nssl_key_file = '" +
                       p("server.key") + "'\n",
                   true);
        // TLS connections only: a client that does not use TLS is turned away.
        write_file(dir / "pg_hba.conf", "local all all scram-sha-256\nhostssl all all 127.0.0.1/32 scram-sha-256\n");
        sh("chown nobody " + (dir / "postgresql.conf").string() + " " + (dir / "pg_hba.conf").string());
        reserved.release();
        if (sh(as_nobody + kBin + "/pg_ctl -D " + dir.string() + " -l " + p("pg.log") + " -w -t 30 start") != 0) {
            skip = "the server did not start: " + read_file(base / "pg.log");
            port = 0;
        }
    }
    ~Postgres() {
        if (port) sh("runuser -u nobody -- " + std::string(kBin) + "/pg_ctl -D " + dir.string() + " -m fast -w stop");
    }
};

// Provisioning runs its statements on a plain server where they fail; reaching the USE
// step proves that the connection was made.
std::string outcome(const std::string& conn) {
    auto r = provision_with_multilake(conn, "lake", true);
    return r ? std::string("ok") : r.error().message;
}

}  // namespace

TEST(ProvisionPostgres, ConnectionStringsPasswordsAndTls) {
    TempDir t;
    Postgres pg(t.path());
    if (!pg.skip.empty()) GTEST_SKIP() << pg.skip;
    std::string port = std::to_string(pg.port);
    auto ca = (t / "ca.pem").string();

    EXPECT_EQ(
        outcome("postgresql://admin:right-pw@127.0.0.1:" + port + "/postgres").rfind("Failed to USE multilake", 0), 0u);
    EXPECT_EQ(outcome("host=localhost port=" + port +
                      " user=admin password=right-pw dbname=postgres "
                      "sslmode=verify-full sslrootcert=" +
                      ca)
                  .rfind("Failed to USE multilake", 0),
              0u);

    auto wrong = outcome("postgresql://admin:wrong-pw@127.0.0.1:" + port + "/postgres");
    EXPECT_NE(wrong.find("password authentication failed"), std::string::npos) << wrong;
    EXPECT_EQ(wrong.find("wrong-pw"), std::string::npos);

    // The string's own sslmode is honoured, also when it turns TLS off.
    auto plain =
        outcome("host=127.0.0.1 port=" + port + " user=admin password=right-pw dbname=postgres sslmode=disable");
    EXPECT_NE(plain.find("no encryption"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("right-pw"), std::string::npos);
}
