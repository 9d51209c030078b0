/*
 * Turns a result code into a string literal, so the returned pointer stays valid for the whole run
 * and the caller frees nothing.
 */
#include "extensions/murre/raft/types/cmd_result.hpp"

namespace nuraft {

const char* cmd_result_code_text(cmd_result_code code) {
    switch (code) {
        case OK:
            return "ok";
        case CANCELLED:
            return "request cancelled";
        case TIMEOUT:
            return "request timed out";
        case NOT_LEADER:
            return "not leader";
        case BAD_REQUEST:
            return "bad request";
        case CONFIG_CHANGING:
            return "configuration change in progress";
        case SERVER_ALREADY_EXISTS:
            return "server already exists";
        case SERVER_NOT_FOUND:
            return "server not found";
        case CANNOT_REMOVE_LEADER:
            return "cannot remove leader";
        case RESULT_NOT_EXIST_YET:
            return "result not ready yet";
        case FAILED:
            return "request failed";
    }
    // The enum has a fixed 32-bit type, so it can hold numbers without an enumerator; -11, for
    // instance, ends up here.
    return "unknown result code";
}

}  // namespace nuraft
