/*
 * Builds the table that leads from a test command's name to the function that runs it. Each row
 * joins a name, a usage text and a handler declared in the header. A caller gets a read-only view
 * of the table, picks a row and calls its handler with the words that follow the command name, so
 * a handler such as the one for dml-route finds its subcommand at args[0]. The usage texts are
 * plain strings that nothing ties to the parsers, so a changed option has to be edited in both
 * places.
 */
#include "extensions/murre/testing/commands/murre_test_commands.hpp"

namespace duckdb {

// Adding a command takes a declaration in the header and a row here; the span picks up the new
// length by itself.
std::span<const MurreToolCommand> MurreTestCommands() {
    // The array must be static because the returned span only points at it; a local array would be
    // gone once the function returns. Being constexpr, it is ready at compile time, so it can be
    // used even while other static objects are still being set up.
    static constexpr MurreToolCommand kCommands[] = {
        {"dml-apply",
         "dml-apply gen LOG [--commands N] [--seed S] [--hostile] | apply DIR LOG [--store attached|shared] "
         "[--map FILE] | digest DIR | crash-sweep DIR LOG [--store S] [--stride K] [--random-kills N] | "
         "replicas DIR LOG --replicas 3 | snapshot DIR export|install INDEX FILE | txn --participants LIST "
         "[--fail PHASE:GROUP]",
         MurreDmlApplyCommand},
        {"dml-route",
         "dml-route sql --groups N [--multi-shard] [--fail PHASE:GROUP[:COUNT]] SQL... | route "
         "[--groups N] KEY... | commit-result TEXT",
         MurreDmlRouteCommand},
        {"group-runtime",
         "config KEY=VALUE... | submit --count N --size S [--repeat] | quiesce --ticks N [hibernate] | "
         "hibernate | lease --leader-unix-offset-ms N --transit-ms N [--legacy-expiry] | decode HEX",
         MurreGroupRuntimeCommand},
        {"raft-group",
         "--nodes N [--members M] [--dir D] (propose --count N --size S [--threads T] | kill-leader "
         "--then-propose N | lease-check --seconds S --leader-unix-offset-ms X --delay-ms D [--legacy-lease] "
         "| membership (add|promote|remove K)... | transfer K | snapshot | objects I,J | status)",
         MurreRaftGroupCommand},
        {"raft-kv",
         "node ID DIR PORT,PORT,PORT [OPTION=N...] | check elect|kill9|sigstop|transfer|join|snapshot DIR BASEPORT "
         "[WRITES]",
         MurreRaftKvCommand},
        {"raft-node",
         "--id N --dir D --listen URI --peers NODE=URI,... --groups G --control ADDR:PORT [--certs DIR] "
         "[--snapshot-distance N] [--unix-offset-ms X] [--legacy-follower-lease]",
         MurreRaftNodeCommand},
        {"murre-cluster-serve",
         "DB CERTDIR --node N --peers P [--script F] [--allow IDS]  (stdin: SQL, !raft-info, !admin)",
         MurreClusterServeCommand},
        {"murre-physical",
         "DB ROOT STEP...  (open|prepare|close|close-prepared|hold|release|status G; fail-detach N; "
         "control SQL; internal G SQL; user|prepared G UUID TENANT SQL; probe)",
         MurrePhysicalCommand},
        {"murre-snapshot",
         "[memory=M] [threads=N] [crash-at=P] STEP...  (open DB; fixture G C T INDEX TERM ROWS; fill G C T "
         "MIB; export DIR G C T [index=] [term=]; export-group DIR G; install DIR G C T; install-package "
         "FILE DIR G I [key=]; prepare DIR G I [key=]; materialize FILE; package DIR FILE [key=]; decode "
         "FILE [key=]; unpack FILE DIR [key=]; send FILE OUT [object=N] [damage=K:B]; digest G; show G; "
         "rss; append-line DIR FILE TEXT; reseal DIR; file-swap DIR TARGET G C T; quiesced-swap DIR TARGET "
         "MARKER G C T; managed-swap DIR TARGET G C T; marker DIR TARGET FILE [index=]; recover-swap "
         "TARGET; seed DIR LOGDIR G C T [key=]; read-seed LOGDIR G [key=] [legacy]; or alone: boot-floor "
         "DIR)",
         MurreSnapshotCommand},
        {"probe-node", "CERTDIR --cert NAME --port P --peers NODE=RAFTID,... DB  (stdin: SQL lines)",
         MurreProbeNodeCommand},
        {"murre-raft-service", "DB CERTDIR k=v...  (stdin: start, stop, info, probe NAME ARGS, ...)",
         MurreRaftServiceCommand},
    };
    // The array converts to a span that carries its length, with no copy of the rows.
    return kCommands;
}

}  // namespace duckdb
