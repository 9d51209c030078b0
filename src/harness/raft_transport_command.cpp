// qm-harness raft-peer and raft-send: Raft RPCs over Murre between processes.
#include "extensions/murre/transport/raft_transport_tool.hpp"
#include "src/harness/harness.hpp"

namespace harness {

// Registers the two ends as separate subcommands, so that each runs in its own process with its
// own arguments.
void register_raft_transport_commands() {
    register_command("raft-peer",
                     "CERTDIR --node ID --group G --raft-id N --peers NODE=RAFTID,... [--cert NAME] "
                     "[--handler accept|sleep:MS|none|throw] [--proposal CODE|not_leader|503|error:TEXT]  "
                     "(stdin: status | proposals | stop-listener | quit)",
                     duckdb::MurreRaftPeerTool);
    // The options listed here are display text only; register_command stores them without
    // checking, and the tool gets the arguments as typed.
    register_command("raft-send",
                     "CERTDIR --node ID --to URI --expect NODE --group G --src A --dst B "
                     "--type vote|heartbeat|append:NxBYTES|snapshot:BYTES [--n N] [--inflight K] [--timeout-ms T]",
                     duckdb::MurreRaftSendTool);
}

}  // namespace harness
