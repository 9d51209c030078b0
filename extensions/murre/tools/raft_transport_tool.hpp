#pragma once
// Raft-over-Murre from the command line, for whole-process checks; standard types only.
#include <string>
#include <vector>

namespace duckdb {

// CERTDIR --node ID --group G --raft-id N --peers NODE=RAFTID,... [--cert NAME]
//   [--handler accept|sleep:MS|none|throw] [--proposal CODE|not_leader|503|error:TEXT]
// Serves one group's listener behind the Murre server on 127.0.0.1 and answers forwarded
// proposals as told, prints PORT=n, then reads "status", "proposals", "stop-listener" and "quit"
// from standard input.
int MurreRaftPeerTool(const std::vector<std::string>& args);

// CERTDIR --node ID --to URI --expect NODE --group G --src A --dst B
//   --type vote|heartbeat|append:NxBYTES|snapshot:BYTES [--n N] [--inflight K] [--timeout-ms T]
// Sends N requests through a client factory's client, K at a time, and prints "ok N",
// "failed N", "handler_calls N" and the first failure.
int MurreRaftSendTool(const std::vector<std::string>& args);

}  // namespace duckdb
