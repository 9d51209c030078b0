#pragma once
// A served database without sockets: requests built with the codec go straight to the server
// core under a chosen peer identity.
#include <gtest/gtest.h>

#include <mutex>

#include "duckdb.hpp"
#include "duckdb/main/materialized_query_result.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_server_core.hpp"

namespace murre_server_test {

using namespace duckdb;

inline std::string Encode(const MurreMessage& message) {
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

// The error text of a reply, or "" when it is no ERROR_RESPONSE.
inline std::string ErrorOf(const MurreMessage& reply) {
    if (reply.header.type != MessageType::ERROR_RESPONSE) return "";
    return reply.Cast<ErrorResponse>().error.RawMessage();
}

class ServedDatabase : public ::testing::Test {
   protected:
    void SetUp() override {
        db = make_uniq<DuckDB>(nullptr);
        // The admission bridge of the program installs refusing hooks in every database it loads.
        murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
        con = make_uniq<Connection>(*db);
        core = make_uniq<MurreServerCore>(db->instance, "tok-1234");
    }
    void TearDown() override {
        core.reset();
        murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
    }

    unique_ptr<MurreMessage> Send(const MurreMessage& message, const std::string& peer = "n1") {
        auto bytes = Encode(message);
        return core->HandleMessage(reinterpret_cast<const_data_ptr_t>(bytes.data()), bytes.size(), peer);
    }
    unique_ptr<MurreMessage> SendBytes(const std::string& bytes, const std::string& peer = "n1") {
        return core->HandleMessage(reinterpret_cast<const_data_ptr_t>(bytes.data()), bytes.size(), peer);
    }

    // The new session's id, or "" with the refusal in `error`.
    std::string Connect(const std::string& token, const std::string& peer = "n1", uint64_t min_version = 0) {
        ConnectionRequestMessage request(token);
        request.min_supported_murre_version = min_version;
        auto reply = Send(request, peer);
        std::lock_guard<std::mutex> lock(last_error_mu);  // tests connect from several threads
        last_error = ErrorOf(*reply);
        return reply->header.type == MessageType::CONNECTION_RESPONSE ? reply->header.connection_id : "";
    }

    unique_ptr<MurreMessage> Prepare(const std::string& session, const std::string& sql,
                                     const std::string& catalog_id = "", const std::string& peer = "n1") {
        PrepareRequestMessage request(session, sql, false, false, "", catalog_id, "", "");
        return Send(request, peer);
    }

    void Sql(const std::string& sql) {
        auto result = con->Query(sql);
        ASSERT_FALSE(result->HasError()) << sql << ": " << result->GetError();
    }

    unique_ptr<DuckDB> db;
    unique_ptr<Connection> con;
    unique_ptr<MurreServerCore> core;
    std::string last_error;
    std::mutex last_error_mu;
};

// A session of a server core on `db`, its requests handed straight to the core as peer n1.
struct DirectSession {
    explicit DirectSession(DuckDB& db) : core(db.instance, "tok-1234") {
        murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
        session = Send(ConnectionRequestMessage("tok-1234"))->header.connection_id;
    }
    unique_ptr<MurreMessage> Send(const MurreMessage& message) {
        auto bytes = Encode(message);
        return core.HandleMessage(reinterpret_cast<const_data_ptr_t>(bytes.data()), bytes.size(), "n1");
    }
    unique_ptr<MurreMessage> Prepare(const std::string& sql) {
        return Send(PrepareRequestMessage(session, sql, false, false, "", "", "", ""));
    }
    std::string Run(const std::string& sql) { return ErrorOf(*Prepare(sql)); }
    // The first value of the answer, or "ERROR " and the refusal.
    std::string One(const std::string& sql) {
        auto reply = Prepare(sql);
        if (reply->header.type != MessageType::PREPARE_RESPONSE) return "ERROR " + ErrorOf(*reply);
        auto& chunks = reply->Cast<PrepareResponseMessage>().results;
        return chunks.empty() || chunks[0]->chunk.size() == 0 ? std::string("<none>")
                                                              : chunks[0]->chunk.GetValue(0, 0).ToString();
    }
    MurreServerCore core;
    std::string session;
};

}  // namespace murre_server_test
