// Catalog admission through the real setter, with scripted C callbacks.
#include <cstring>

#include "extensions/murre/server/tests/murre_server_test_support.hpp"

namespace murre_server_test {
namespace {

// Lower case and without braces, the canonical form the cases below depart from.
constexpr const char* kCatalog = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// What the scripted callbacks do on their next call.
struct Script {
    // The defaults describe an admitted request: result 0 with no rewrite, class 2 scoped to
    // kCatalog, and a storage owner that is not 0. A test changes only what it is about.
    int32_t plan_result = 0;
    int32_t operation_class = 2;
    std::string uuid = kCatalog;
    std::string target;
    std::string rewrite;
    std::string plan_error;
    size_t fill_uuid = 0, fill_target = 0, fill_rewrite = 0;  // bytes of 'x' with no terminator
    bool plan_throws = false;
    int32_t authorize_result = 0;
    int32_t owner = 7;
    bool authorize_throws = false;
    int closes = 0;
};
// Global because the hooks are plain C functions with no context argument through which a test
// could pass its script.
Script script;

// A fill writes only 'x', so a fill as large as the buffer leaves it without a terminator. Text is
// copied with its terminator, and both paths stop at the buffer's size.
void Write(char* buffer, uint64_t size, const std::string& text, size_t fill) {
    if (fill) {
        std::memset(buffer, 'x', std::min<uint64_t>(fill, size));
        return;
    }
    std::memcpy(buffer, text.c_str(), std::min<uint64_t>(text.size() + 1, size));
}

extern "C" int32_t ScriptedPlanner(const char*, const char*, const char*, int32_t* operation_class, char* uuid,
                                   uint64_t uuid_size, char* target, uint64_t target_size, char* rewrite,
                                   uint64_t rewrite_size, char* error, uint64_t error_size) {
    // Throws before any output is written, so the server has only the exception to go by.
    if (script.plan_throws) throw std::runtime_error("planner failed");
    *operation_class = script.operation_class;
    Write(uuid, uuid_size, script.uuid, script.fill_uuid);
    Write(target, target_size, script.target, script.fill_target);
    Write(rewrite, rewrite_size, script.rewrite, script.fill_rewrite);
    Write(error, error_size, script.plan_error, 0);
    return script.plan_result;
}

extern "C" int32_t ScriptedAuthorizer(const char*, uint32_t, const char*, const char*, int32_t* owner, char*,
                                      uint64_t) {
    if (script.authorize_throws) throw std::runtime_error("authorizer failed");
    *owner = script.owner;
    // The owner is written even when the result is a denial, so a denied case shows that the
    // result decides and not the owner.
    return script.authorize_result;
}

extern "C" void ScriptedClose(const char*) {
    ++script.closes;
}

// A served database with one session open and all three scripted hooks installed.
class AdmissionHooks : public ServedDatabase {
   protected:
    void SetUp() override {
        ServedDatabase::SetUp();
        // The script outlives each test, so without this reset the values of the previous test
        // would carry over, the count of closes included.
        script = Script();
        session = Connect("tok-1234");
        murre_set_catalog_admission_hooks(ScriptedPlanner, ScriptedAuthorizer, ScriptedClose);
    }
    // Returns the error text of a prepare, empty when it was admitted. The argument is the catalog
    // the request names, while script.uuid is the one the planner reports; the two can be set
    // apart.
    std::string PrepareError(const std::string& catalog_id = kCatalog) {
        return ErrorOf(*Prepare(session, "SELECT 42 AS x", catalog_id));
    }
    std::string session;
};

// Each row changes one admitted script and compares the whole error text, so a request refused for
// another reason than the intended one fails the row. The last part checks that an admitted
// rewrite is what really runs.
TEST_F(AdmissionHooks, PlannerAndAuthorizerOutcomes) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*arrange)(Script&);
        const char* error;  // "" admits
    };
    const std::string upper = StringUtil::Upper(kCatalog);
    // Static so that a lambda without captures can still read it.
    static std::string upper_uuid;
    upper_uuid = upper;
    std::vector<Case> cases = {
        {"admitted", [](Script&) {}, ""},
        {"rewrite", [](Script& s) { s.plan_result = 1, s.rewrite = "SELECT 43 AS x"; }, ""},
        {"result 2", [](Script& s) { s.plan_result = 2; }, "Catalog capability planner returned an invalid result"},
        {"-1 no text", [](Script& s) { s.plan_result = -1; }, "Catalog capability planning denied"},
        {"-1 text", [](Script& s) { s.plan_result = -1, s.plan_error = "nope"; }, "nope"},
        {"0 with rewrite", [](Script& s) { s.rewrite = "SELECT 1"; },
         "Catalog capability planner returned SQL with a no-rewrite result"},
        {"1 without rewrite", [](Script& s) { s.plan_result = 1; },
         "Catalog capability planner returned an empty rewrite"},
        {"full uuid buffer", [](Script& s) { s.fill_uuid = 64; },
         "Catalog capability planner returned an unterminated catalog UUID"},
        {"full target buffer", [](Script& s) { s.fill_target = 128; },
         "Catalog capability planner returned an unterminated execution target"},
        {"full rewrite buffer", [](Script& s) { s.plan_result = 1, s.fill_rewrite = 65536; },
         "Catalog capability planner returned an unterminated SQL rewrite"},
        {"class 0", [](Script& s) { s.operation_class = 0; }, "Catalog capability planner returned an invalid result"},
        {"class 9", [](Script& s) { s.operation_class = 9; }, "Catalog capability planner returned an invalid result"},
        {"upper-case uuid", [](Script& s) { s.uuid = upper_uuid; },
         "Catalog operation requires a canonical catalog UUID"},
        {"braced uuid", [](Script& s) { s.uuid = std::string("{") + kCatalog + "}"; },
         "Catalog operation requires a canonical catalog UUID"},
        {"system class with scope", [](Script& s) { s.operation_class = 5; },
         "System or transaction operation must not carry catalog scope"},
        {"target on class 6", [](Script& s) { s.operation_class = 6, s.target = "prod"; },
         "Catalog execution target is forbidden for this operation class"},
        {"product execution", [](Script& s) { s.target = "prod"; },
         "Product catalog execution requires an explicit catalog_group"},
        {"planner throws", [](Script& s) { s.plan_throws = true; },
         "Catalog capability planner threw across its callback boundary"},
        {"authorizer throws", [](Script& s) { s.authorize_throws = true; },
         "Catalog capability authorizer threw across its callback boundary"},
        {"authorizer denies", [](Script& s) { s.authorize_result = 3; }, "Catalog capability authorization denied"},
        {"owner 0 for class 3", [](Script& s) { s.operation_class = 3, s.owner = 0; },
         "Catalog capability authorizer returned an empty storage-owner scope"},
        {"owner 7 for class 5", [](Script& s) { s.operation_class = 5, s.uuid = ""; },
         "System or transaction authorization must not return storage-owner scope"},
        {"other catalog", [](Script& s) { s.uuid = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c"; },
         "Catalog capability scope does not match PREPARE_REQUEST catalog_id"},
    };
    for (auto& c : cases) {
        // Starts each row from the admitted defaults; otherwise a fill or a throw from an earlier
        // row would decide the later ones.
        script = Script();
        c.arrange(script);
        EXPECT_EQ(PrepareError(), c.error) << c.name;
    }
    script = Script();
    script.plan_result = 1;
    script.rewrite = "SELECT 43 AS x";
    auto reply = Prepare(session, "SELECT 42 AS x", kCatalog);
    ASSERT_EQ(ErrorOf(*reply), "");
    // The request asked for 42, so 43 can only come from the planner's SQL.
    EXPECT_EQ(reply->Cast<PrepareResponseMessage>().results[0]->chunk.GetValue(0, 0), Value::INTEGER(43));
}

// The planner reports class 1 and no catalog, and the catalog comes from the request alone. Named
// there, it has to be canonical and the read needs a storage owner; left out, the read goes
// through with owner 0.
TEST_F(AdmissionHooks, ASystemReadWithACatalogBecomesACatalogRead) {
    script.operation_class = 1;
    script.uuid = "";
    script.owner = 7;  // admitted only as the catalog class the read became
    EXPECT_EQ(PrepareError(), "");
    EXPECT_EQ(PrepareError("NOT-A-UUID"), "Catalog-scoped system read requires a canonical catalog UUID");
    script.owner = 0;
    EXPECT_EQ(PrepareError(""), "") << "no catalog: stays a system read";
}

TEST_F(AdmissionHooks, SomeButNotAllHooksRefuseEveryRequest) {
    // The bits of `installed` stand for planner (1), authorizer (2) and close (4), so 3 is planner
    // and authorizer without close. The loop runs from 1 to 6, because 0 (none) and 7 (all) are
    // the two consistent settings.
    for (int installed = 1; installed < 7; ++installed) {
        murre_set_catalog_admission_hooks(installed & 1 ? ScriptedPlanner : nullptr,
                                          installed & 2 ? ScriptedAuthorizer : nullptr,
                                          installed & 4 ? ScriptedClose : nullptr);
        EXPECT_EQ(PrepareError(), "Catalog capability admission is misconfigured") << installed;
        auto wrapper = make_uniq<DataChunkWrapper>();
        wrapper->chunk.Initialize(Allocator::DefaultAllocator(), vector<LogicalType>{LogicalType::INTEGER});
        wrapper->chunk.SetCardinality(1);
        // This test creates no table t, so getting the admission error shows that the append is
        // refused before its table matters.
        AppendRequestMessage append(session, "main", "t", std::move(wrapper), "");
        EXPECT_EQ(ErrorOf(*Send(append)), "Catalog capability admission is misconfigured") << installed;
    }
    // With no hooks at all admission is off, and the same request that was refused six times now
    // passes.
    murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
    EXPECT_EQ(PrepareError(), "");
}

TEST_F(AdmissionHooks, AppendsAreAuthorizedAsClassThreeInTheirTenant) {
    Sql("CREATE TABLE t (i INTEGER)");
    // Appends one row to t for the given tenant and returns the error text. The catalog stays the
    // same, so the outcome turns on the tenant and the scripted owner.
    auto append = [&](const std::string& tenant) {
        auto wrapper = make_uniq<DataChunkWrapper>();
        wrapper->chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::INTEGER});
        wrapper->chunk.SetValue(0, 0, Value::INTEGER(1));
        wrapper->chunk.SetCardinality(1);
        AppendRequestMessage request(session, "main", "t", std::move(wrapper), "", kCatalog, tenant, "", "");
        return ErrorOf(*Send(request));
    };
    // The script's owner is 7: tenant "7" matches it, an empty tenant makes no claim to compare,
    // and "8" contradicts it. Owner 0 is refused even for a tenant that passed before.
    EXPECT_EQ(append("7"), "");
    EXPECT_EQ(append(""), "");
    EXPECT_EQ(append("8"), "Catalog capability storage-owner scope does not match APPEND_REQUEST tenant_id");
    script.owner = 0;
    EXPECT_EQ(append("7"), "Catalog capability authorizer returned an empty storage-owner scope");
}

// The counter is read after an explicit disconnect and again after the server is gone, so both
// ways a session can end are covered.
TEST_F(AdmissionHooks, SessionEndsAreReportedOnceEach) {
    auto other = Connect("tok-1234");
    DisconnectMessage disconnect(other);
    Send(disconnect);
    EXPECT_EQ(script.closes, 1);
    Connect("tok-1234");
    core.reset();  // the server goes with two sessions open
    // One close from the disconnect, plus the fixture's session and the one just opened, makes 3.
    // A count of 4 would mean the disconnected session was reported twice.
    EXPECT_EQ(script.closes, 3);
}

}  // namespace
}  // namespace murre_server_test
