#pragma once
// The login functions of the cryptographic client with exceptions and Base64 texts.
#include <string>

#include "extensions/quillmarsh/opaque-client/opaque_client.h"

namespace duckdb {

struct LoginStartResult {
    std::string credential_request;
    LoginState* state = nullptr;
};

struct LoginFinishResult {
    std::string credential_finalization;
    std::string session_key;
    std::string export_key;
    ~LoginFinishResult();
};

class OpaqueClientWrapper {
   public:
    static LoginStartResult LoginStart(const std::string& password);
    // Consumes the state on every path.
    static LoginFinishResult LoginFinish(LoginState* state, const std::string& credential_response);
};

}  // namespace duckdb
