#include "extensions/murre/loader/murre_secret.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/secret/secret_manager.hpp"

namespace duckdb {

unique_ptr<BaseSecret> CreateMurreSecretFromConfig(ClientContext&, CreateSecretInput& input) {
    auto scope = input.scope;
    if (scope.empty()) scope.emplace_back("murre:");
    auto secret = make_uniq<KeyValueSecret>(scope, input.type, input.provider, input.name);
    for (auto& [name, value] : input.options) {
        auto lower = StringUtil::Lower(name);
        if (lower != "token") throw InvalidInputException("Unknown named parameter for murre secret: %s", lower);
        // A NULL token is no token: its text would be the four letters "NULL".
        if (!value.IsNull()) secret->secret_map["token"] = Value(value.ToString());
    }
    secret->redact_keys.insert("token");
    return secret;
}

namespace murre {

void RegisterSecretType(ExtensionLoader& loader) {
    auto& manager = loader.GetDatabaseInstance().GetSecretManager();
    // The secret manager reports a second registration as an internal error, which would
    // invalidate the database; refuse it before it gets there.
    for (auto& existing : manager.AllSecretTypes()) {
        if (StringUtil::CIEquals(existing.name, "murre")) {
            throw InvalidInputException("Attempted to register an already registered secret type: 'murre'");
        }
    }
    SecretType type;
    type.name = "murre";
    type.deserializer = KeyValueSecret::Deserialize<KeyValueSecret>;
    type.default_provider = "config";
    type.extension = "murre";
    loader.RegisterSecretType(type);

    CreateSecretFunction function;
    function.secret_type = "murre";
    function.provider = "config";
    function.function = CreateMurreSecretFromConfig;
    function.named_parameters["token"] = LogicalType::VARCHAR;
    loader.RegisterFunction(function);
}

}  // namespace murre
}  // namespace duckdb
