// qm-harness raft-peer and raft-send: Raft RPCs over Murre between processes.
#include "extensions/murre/tools/multi_raft_transport_tool.hpp"
#include "extensions/murre/tools/raft_transport_tool.hpp"
#include "src/harness/harness.hpp"

namespace harness {

void register_raft_transport_commands() {
    register_command("raft-peer",
                     "CERTDIR --node ID --group G --raft-id N --peers NODE=RAFTID,... [--cert NAME] "
                     "[--groups N] [--handler accept|sleep:MS|none|throw] [--proposal CODE|not_leader|503|error:TEXT] "
                     "[--batch-reply ok|short|long|swap|wrong-type|503|stall|garbage]  "
                     "(stdin: status | proposals | batches | stop-listener | quit)",
                     duckdb::MurreRaftPeerTool);
    register_command("raft-send",
                     "CERTDIR --node ID --to URI --expect NODE --group G --src A --dst B "
                     "--type vote|heartbeat|append:NxBYTES|snapshot:BYTES [--n N] [--inflight K] [--timeout-ms T]",
                     duckdb::MurreRaftSendTool);
    register_command("raft-multi",
                     "CERTDIR --node ID --raft-id N --groups G --peer NODE=URI@RAFTID [--peer ...] "
                     "[--heartbeat-ms 50] [--append NxBYTES] [--seconds S]  (stdin: readdress NODE URI | "
                     "fail-stop gK | close gK)",
                     duckdb::MurreRaftMultiTool);
}

}  // namespace harness
