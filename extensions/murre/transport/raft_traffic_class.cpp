/*
 * Maps a request to a traffic class from the number of its message type and, for type 3 alone,
 * from whether it carries log entries. The accounting names are derived separately from the
 * resulting class.
 */
#include "extensions/murre/transport/raft_traffic_class.hpp"

namespace duckdb {

MurreRaftTrafficClass MurreClassifyNuRaftMessageType(int type, bool has_entries) {
    switch (type) {
        case 1:
        case 2:
        case 4:
        case 6:
        case 7:
        case 8:
        case 9:
        case 12:
        case 13:
        case 14:
        case 15:
        case 18:
        case 19:
        case 20:
        case 21:
        case 24:
        case 25:
        case 26:
        case 27:
            return MurreRaftTrafficClass::control;
        case 10:
        case 11:
        case 16:
        case 17:
            return MurreRaftTrafficClass::bulk;
        // The same append type is control when empty and data with one entry or more, so a
        // heartbeat does not queue behind replication.
        case 3:
            return has_entries ? MurreRaftTrafficClass::data : MurreRaftTrafficClass::control;
        // Unlisted numbers land here too, so an unknown type never gains control priority.
        default:
            return MurreRaftTrafficClass::data;
    }
}

MurreRaftTrafficClass MurreClassifyNuRaftRequest(const nuraft::req_msg& request) {
    return MurreClassifyNuRaftMessageType(static_cast<int>(request.get_type()), !request.log_entries().empty());
}

const char* MurreRaftTrafficClassAccountingName(MurreRaftTrafficClass traffic_class) {
    switch (traffic_class) {
        case MurreRaftTrafficClass::control:
            return "control";
        case MurreRaftTrafficClass::bulk:
            return "bulk";
        // Covers data and any value outside the enum, so the result is never null.
        default:
            return "normal";
    }
}

}  // namespace duckdb
