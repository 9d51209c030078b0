/*
 * Holds the fixed table that ties command names to their usage texts and entry functions, and
 * hands it out as a read-only view. A program looks up a name in the view and calls the function
 * in that row with the arguments that follow the name. The rows are compile-time constants, so
 * nothing has to be registered or initialised before the first call.
 */
#include "extensions/murre/tools/commands/murre_tool_commands.hpp"

namespace duckdb {

// The span's length comes from the array, so a new row is visible to callers without a count to
// update. The function named in a new row needs its declaration in the header.
std::span<const MurreToolCommand> MurreToolCommands() {
    // Must stay static, because the returned span points into this array and would dangle if the
    // array ended with the call. Rows are filled by position: name, usage, function. Name and
    // usage have the same type, so swapping them would still compile. Usage texts spread over
    // several literals are joined with nothing in between, so a space at a break has to stand
    // inside one of the quotes.
    static constexpr MurreToolCommand kCommands[] = {
        {"murre-activation",
         "DB CERTDIR DIR k=v...  (stdin: groups | wait-leader G MS | submit G HEX MS | barriers G N "
         "THREADS MS | status G | "
         "internal-sql G SQL | user-sql G UUID TENANT SQL | metrics | quit)",
         MurreActivationCommand},
        {"murre-echo", "CERTDIR [--max-handlers N]  (stdin: status | stop | quit)", MurreEchoCommand},
        {"murre-serve", "DB CERTDIR [--token T] [--keep-hooks]  (stdin: SQL lines)", MurreServeCommand},
        {"murre-wire",
         "frame KIND k=v... | read HEX | entry encode k=v...|decode HEX|classify HEX|golden|selftest | "
         "rejection format CLASS k=v...|extract TEXT | peers TEXT [NODE]",
         MurreWireCommand},
        {"raft-log",
         "DIR key=K STEP... (register G | append G TEXT | write-at G I TEXT | flush G | compact G I | "
         "snapshot G I | quarantine G I REASON | recover | pack G I N | apply-pack G I HEX | show G | "
         "fill G N SIZE | check G SIZE)",
         MurreRaftLogCommand},
        {"raft-meta",
         "DB DIR [group=G] [key=K] [log=segmented|duckdb] [snapshot-size=N] STEP... (commit I TEXT | "
         "commit-fill I N | commit-hex I HEX | config I | snapshot I | copy-to DB2 DIR2 | "
         "object ID first|middle|last|only HEX | install I | show)",
         MurreRaftMetaCommand},
        {"raft-store",
         "segmented DIR [segment-bytes=N] STEP... | duckdb DIR key=K STEP... (append TEXT | flush | "
         "write-at I TEXT | compact I | pack I N | apply-pack I HEX | entry I | show)",
         MurreRaftStoreCommand},
        {"raft-peer",
         "CERTDIR --node ID --group G --raft-id N --peers NODE=RAFTID,... [--cert NAME] "
         "[--groups N] [--handler accept|sleep:MS|none|throw] [--proposal CODE|not_leader|503|error:TEXT] "
         "[--batch-reply ok|short|long|swap|wrong-type|503|stall|garbage]  "
         "(stdin: status | proposals | batches | stop-listener | quit)",
         MurreRaftPeerCommand},
        {"raft-send",
         "CERTDIR --node ID --to URI --expect NODE --group G --src A --dst B "
         "--type vote|heartbeat|append:NxBYTES|snapshot:BYTES [--n N] [--inflight K] [--timeout-ms T]",
         MurreRaftSendCommand},
        {"raft-multi",
         "CERTDIR --node ID --raft-id N --groups G --peer NODE=URI@RAFTID [--peer ...] "
         "[--heartbeat-ms 50] [--append NxBYTES] [--seconds S]  (stdin: readdress NODE URI | "
         "fail-stop gK | close gK)",
         MurreRaftMultiCommand},
        {"raft-types",
         "envelope req|resp KEY=VALUE... | decode-req|decode-resp HEX | state decode "
         "HEX | crc TEXT",
         MurreRaftTypesCommand},
        {"replicated-apply",
         "replicated-apply gen LOG [--entries N] [--seed S] [--hostile] | apply DB LOG [--retention R] "
         "[--threads T] [--checkpoint-every K] | digest DB | crash-sweep DIR LOG [--stride K] "
         "[--random-kills N] [--runner] | replicas DIR LOG --replicas 3 | apply ... --runner | validate DB "
         "k=v... | plan --case NAME | scenario NAME DIR",
         MurreReplicatedApplyCommand},
    };
    // Converts the array to a span without copying it; callers share these rows and cannot change
    // them.
    return kCommands;
}

}  // namespace duckdb
