#pragma once
// The multi-group transport from the command line, for whole-process checks; standard types only.
#include <string>
#include <vector>

namespace duckdb {

// CERTDIR --node ID --raft-id N --groups G --peer NODE=URI@RAFTID [--peer ...] [--heartbeat-ms 50]
//   [--append NxBYTES] [--seconds S]
// One transport, G groups g1…gG each with a client per peer, sending heartbeats (and appends) as
// a leader does, one of each in flight per group and peer. Prints "heartbeats_sent N", "ok N",
// "failed N", "handler_calls N", a line per peer, then the transport rows (tab-separated). Reads
// "readdress NODE URI", "fail-stop gK" and "close gK" from standard input meanwhile.
int MurreRaftMultiTool(const std::vector<std::string>& args);

}  // namespace duckdb
