/*
 * Drives one multi-group transport the way a leader would: a main loop sends empty and filled
 * append requests for each group and peer, and reply handlers count the outcomes. Options are
 * parsed first, then each group gets its client factory and peer list before the loop starts. One
 * mutex guards the counters, the busy flags and the command queue, which the loop, the handlers
 * and the thread reading standard input share. After the loop come a bounded wait for outstanding
 * replies, the report, and a process exit that skips unwinding, because handlers hold references
 * into the stack frame.
 */
#include "extensions/murre/tools/multi_raft_transport_tool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/transport/multi_raft_http_client.hpp"
#include "extensions/murre/transport/raft_transport_status.hpp"

namespace duckdb {

namespace {

using Clock = std::chrono::steady_clock;

// One target node with its tallies, summed over the groups. The counters change under the tool's
// mutex, since handlers write them; the address stays as parsed, because a readdress edits the
// separate peer list.
struct ToolPeer {
    MurreMultiRaftPeer peer;
    // Per peer: round trips and outcomes of its heartbeats.
    uint64_t sent = 0, ok = 0, failed = 0, calls = 0;
    // Microseconds, recorded for successful heartbeats only, so failures and time-outs do not
    // shift the percentiles.
    std::vector<uint64_t> round_trips;
    std::string first_failure;
};

// NODE=URI@RAFTID
MurreMultiRaftPeer ParseToolPeer(const std::string& text) {
    // The first '=' and the last '@' are the separators, so the URI between them may hold either
    // character. "n2=murre:host:1@7" gives node n2, URI murre:host:1 and raft id 7.
    const size_t equals = text.find('=');
    const size_t at = text.rfind('@');
    // Rejects an empty node name and an '@' that stands only before the '=', which would make the
    // URI length below wrap around.
    if (equals == std::string::npos || equals == 0 || at == std::string::npos || at < equals) {
        throw InvalidInputException("--peer takes NODE=URI@RAFTID, not '%s'", text);
    }
    MurreMultiRaftPeer peer;
    peer.node_id = text.substr(0, equals);
    peer.uri = text.substr(equals + 1, at - equals - 1);
    peer.raft_id = std::stoull(text.substr(at + 1));
    return peer;
}

// Takes the values by copy because sorting must not reorder the caller's samples. No samples give
// 0.
uint64_t Percentile(std::vector<uint64_t> values, double rank) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // The index is the rank times the count, rounded down and capped at the last element: with
    // four samples, 0.50 picks index 2 and 0.99 picks index 3 (from 3.96).
    return values[std::min(values.size() - 1, static_cast<size_t>(rank * static_cast<double>(values.size())))];
}

}  // namespace

// Returns 2 for unusable arguments and 1 when an exception ends the run; a completed run ends the
// whole process instead, so its caller does not get control back.
int MurreRaftMultiTool(const std::vector<std::string>& args) {
    std::map<std::string, std::string> options;
    std::vector<std::string> peer_texts;
    bool usable = !args.empty();
    // The first argument is the certificate directory; the rest must come as name and value pairs.
    // Repeated --peer options accumulate, while for other names the last value wins.
    for (size_t i = 1; usable && i < args.size(); i += 2) {
        if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size()) {
            std::fprintf(stderr, "unexpected argument: %s\n", args[i].c_str());
            usable = false;
        } else if (args[i] == "--peer") {
            peer_texts.push_back(args[i + 1]);
        } else {
            options[args[i].substr(2)] = args[i + 1];
        }
    }
    if (!usable || !options.count("node") || !options.count("raft-id") || peer_texts.empty()) {
        std::fprintf(stderr,
                     "usage: raft-multi CERTDIR --node ID --raft-id N --groups G --peer NODE=URI@RAFTID "
                     "[--peer ...] [--heartbeat-ms 50] [--append NxBYTES] [--seconds S]\n");
        return 2;
    }
    try {
        // A value that does not start as a number makes stoull throw, which the catch below turns
        // into an error message and exit code 1.
        auto number = [&](const std::string& name, uint64_t fallback) -> uint64_t {
            return options.count(name) ? std::stoull(options[name]) : fallback;
        };
        const std::string& dir = args[0];
        const std::string node = options["node"];
        const uint64_t raft_id = number("raft-id", 0);
        const uint64_t group_count = std::max<uint64_t>(number("groups", 1), 1);
        // The floor of 1 keeps the schedule moving: with an interval of 0, next_round would not
        // advance and the loop would spin.
        const uint64_t interval_ms = std::max<uint64_t>(number("heartbeat-ms", 50), 1);
        const double seconds = options.count("seconds") ? std::stod(options["seconds"]) : 10.0;
        // Entries and bytes per entry of one append request: "64x1024" sends 64 entries of 1024
        // bytes each. Zero entries leave appends off.
        uint64_t append_entries = 0, append_bytes = 0;
        if (options.count("append")) {
            const std::string& text = options["append"];
            const size_t x = text.find('x');
            if (x == std::string::npos) {
                throw InvalidInputException("--append takes NxBYTES, not '%s'", text);
            }
            append_entries = std::stoull(text.substr(0, x));
            append_bytes = std::stoull(text.substr(x + 1));
        }
        // Both lists keep the order of the options. Index p therefore names the same peer here and
        // in the slots.
        std::vector<ToolPeer> peers;
        std::vector<MurreMultiRaftPeer> peer_list;
        for (const auto& text : peer_texts) {
            peers.emplace_back();
            peers.back().peer = ParseToolPeer(text);
            peer_list.push_back(peers.back().peer);
        }

        auto transport = std::make_shared<MurreMultiRaftHttpTransport>(
            raft_id, dir + "/" + node + ".pem", dir + "/" + node + ".key", dir + "/ca.pem", nullptr);
        // State of one group and peer pair. The busy flags are shared with handlers and need the
        // mutex; the client is touched by the main loop alone.
        struct Slot {
            nuraft::ptr<nuraft::rpc_client> client;
            bool heartbeat_busy = false;
            bool append_busy = false;
        };
        std::vector<std::string> groups;
        std::vector<nuraft::ptr<nuraft::rpc_client_factory>> factories;
        // Sized once and not resized afterwards, so handlers can index into it at any later time.
        std::vector<std::vector<Slot>> slots(group_count, std::vector<Slot>(peers.size()));
        // Index g ties together the name, the factory and the slot row: g = 0 is group "g1".
        for (uint64_t g = 0; g < group_count; g++) {
            groups.push_back("g" + std::to_string(g + 1));
            factories.push_back(transport->CreateClientFactory(groups.back()));
            transport->SetGroupPeers(groups.back(), peer_list);
        }

        std::mutex mutex;
        std::condition_variable changed;
        uint64_t heartbeats_sent = 0, ok = 0, failed = 0, calls = 0;
        uint64_t appends_sent = 0, appends_ok = 0, appends_failed = 0, append_bytes_ok = 0;
        std::string first_failure;
        bool stdin_done = false;
        std::vector<std::string> commands;

        // Only queues lines; the main loop runs them, so transport calls for commands stay on one
        // thread.
        std::thread reader([&] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard<std::mutex> lock(mutex);
                commands.push_back(line);
            }
            std::lock_guard<std::mutex> lock(mutex);
            stdin_done = true;
        });
        // Detached because getline blocks until input arrives or ends, and a join would hold up
        // the report for as long.
        reader.detach();

        // Runs on the main loop with the mutex released. The "did" line is printed after the
        // transport call has returned, so a driving script can wait for it.
        auto run_command = [&](const std::string& line) {
            std::istringstream words(line);
            std::string verb, a, b;
            words >> verb >> a >> b;
            if (verb == "readdress") {
                for (auto& peer : peer_list) {
                    if (peer.node_id == a) {
                        peer.uri = b;
                    }
                }
                // The peer list is common to the groups, so one changed address is handed to each
                // of them. Clients are created by node id, and the address reaches the transport
                // through this call.
                for (const auto& group : groups) {
                    transport->SetGroupPeers(group, peer_list);
                }
            } else if (verb == "fail-stop") {
                transport->FailStopGroup(a);
            } else if (verb == "close") {
                transport->CloseGroup(a);
            } else {
                std::fprintf(stderr, "unknown command: %s\n", line.c_str());
                return;
            }
            std::printf("did %s\n", line.c_str());
            std::fflush(stdout);
        };

        const auto start = Clock::now();
        // Converted through microseconds so that fractions count: 0.5 seconds becomes 500000.
        const auto end = start + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
        auto next_round = start;
        while (Clock::now() < end) {
            std::vector<std::string> pending;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Swapping empties the queue under the lock, and the commands then run without
                // blocking the reader or the handlers.
                pending.swap(commands);
            }
            for (const auto& line : pending) {
                run_command(line);
            }
            const bool heartbeat_round = Clock::now() >= next_round;
            if (heartbeat_round) {
                // Steps from the planned time, not from now, so delays do not accumulate. With 50
                // ms rounds, a pass at 130 ms for the round due at 50 sets the next to 100, which
                // is already due and follows at once.
                next_round += std::chrono::milliseconds(interval_ms);
            }
            for (uint64_t g = 0; g < group_count; g++) {
                for (size_t p = 0; p < peers.size(); p++) {
                    auto& slot = slots[g][p];
                    const auto dst = static_cast<int32_t>(peers[p].peer.raft_id);
                    bool send_heartbeat = false, send_append = false;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        // The flag is set here, before the send, and cleared by the handler, which
                        // keeps one heartbeat in flight per slot. A slot still busy when a round
                        // comes skips that round instead of queueing, so a slow peer shows fewer
                        // sends.
                        if (heartbeat_round && !slot.heartbeat_busy) {
                            slot.heartbeat_busy = true;
                            send_heartbeat = true;
                            heartbeats_sent++;
                            peers[p].sent++;
                        }
                        // Appends do not wait for a heartbeat round; a slot sends its next one as
                        // soon as a pass finds it free.
                        if (append_entries > 0 && !slot.append_busy) {
                            slot.append_busy = true;
                            send_append = true;
                            appends_sent++;
                        }
                    }
                    // Clients are made on first use and replaced once abandoned, so a group and
                    // peer can go on sending after a connection has been given up.
                    if ((send_heartbeat || send_append) && (!slot.client || slot.client->is_abandoned())) {
                        slot.client = factories[g]->create_client(peers[p].peer.node_id);
                    }
                    if (send_heartbeat) {
                        // A request without log entries is what Raft uses as a heartbeat. The term
                        // is fixed at 1, and the last log term, log index and commit index are 0.
                        auto request = std::make_shared<nuraft::req_msg>(1, nuraft::msg_type::append_entries_request,
                                                                         static_cast<int32_t>(raft_id), dst, 0, 0, 0);
                        const auto sent_at = Clock::now();
                        // The loop indexes and the send time are captured by value, since they
                        // change or go out of scope before the reply; the rest are references into
                        // this frame.
                        nuraft::rpc_handler handler = [&, g, p, sent_at](nuraft::ptr<nuraft::resp_msg>& response,
                                                                         nuraft::ptr<nuraft::rpc_exception>& error) {
                            const auto micros =
                                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent_at).count();
                            // The send below happens with the mutex released, so this lock would
                            // succeed even if the handler ran inside the send call.
                            std::lock_guard<std::mutex> lock(mutex);
                            // Counted apart from ok and failed, so the total can be compared with
                            // the number sent: a lost call leaves it lower, a repeated one pushes
                            // it higher.
                            calls++;
                            peers[p].calls++;
                            slots[g][p].heartbeat_busy = false;
                            if (response && !error) {
                                ok++;
                                peers[p].ok++;
                                peers[p].round_trips.push_back(static_cast<uint64_t>(micros));
                            } else {
                                failed++;
                                peers[p].failed++;
                                const std::string text = error ? error->what() : "no response";
                                if (first_failure.empty()) {
                                    first_failure = text;
                                }
                                if (peers[p].first_failure.empty()) {
                                    peers[p].first_failure = text;
                                }
                            }
                            changed.notify_all();
                        };
                        slot.client->send(request, handler, 0);
                    }
                    if (send_append) {
                        auto request = std::make_shared<nuraft::req_msg>(1, nuraft::msg_type::append_entries_request,
                                                                         static_cast<int32_t>(raft_id), dst, 0, 0, 0);
                        for (uint64_t e = 0; e < append_entries; e++) {
                            // Each entry gets its own buffer, and nothing is written into it: the
                            // size is what loads the transport.
                            request->log_entries().push_back(
                                std::make_shared<nuraft::log_entry>(1, nuraft::buffer::alloc(append_bytes)));
                        }
                        nuraft::rpc_handler handler = [&, g, p](nuraft::ptr<nuraft::resp_msg>& response,
                                                                nuraft::ptr<nuraft::rpc_exception>& error) {
                            std::lock_guard<std::mutex> lock(mutex);
                            slots[g][p].append_busy = false;
                            if (response && !error) {
                                appends_ok++;
                                // Counts payload only, without protocol overhead: a "64x1024"
                                // request adds 65536 bytes once it succeeds.
                                append_bytes_ok += append_entries * append_bytes;
                            } else {
                                appends_failed++;
                            }
                            changed.notify_all();
                        };
                        slot.client->send(request, handler, 0);
                    }
                }
            }
            std::unique_lock<std::mutex> lock(mutex);
            if (append_entries > 0) {
                // The short limit refills free slots quickly, and a finishing handler may end the
                // wait sooner.
                changed.wait_for(lock, std::chrono::milliseconds(1));
            } else {
                // With heartbeats alone there is nothing to send before the next round. A
                // handler's wake-up just causes an extra pass; a queued command does not wake the
                // loop and is taken up at its next pass.
                changed.wait_until(lock, std::min(next_round, end));
            }
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        {
            // Every request still out ends within its time-out.
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate covers both kinds of request. If the limit passes first, the report is
            // still printed, and missing heartbeat calls show in the exit code.
            changed.wait_for(lock, std::chrono::seconds(15),
                             [&] { return calls == heartbeats_sent && appends_ok + appends_failed == appends_sent; });
        }
        // A late second call of any handler would show here.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Held until the process exits, so the printed numbers belong to one state and a late
        // handler blocks instead of changing them.
        std::lock_guard<std::mutex> lock(mutex);
        std::printf("heartbeats_sent %llu\nok %llu\nfailed %llu\nhandler_calls %llu\n",
                    static_cast<unsigned long long>(heartbeats_sent), static_cast<unsigned long long>(ok),
                    static_cast<unsigned long long>(failed), static_cast<unsigned long long>(calls));
        if (append_entries > 0) {
            std::printf("appends_sent %llu\nappends_ok %llu\nappends_failed %llu\nappend_mb_per_s %.1f\n",
                        static_cast<unsigned long long>(appends_sent), static_cast<unsigned long long>(appends_ok),
                        static_cast<unsigned long long>(appends_failed),
                        static_cast<double>(append_bytes_ok) / 1e6 / elapsed);
        }
        if (!first_failure.empty()) {
            std::printf("first_failure %s\n", first_failure.c_str());
        }
        for (const auto& peer : peers) {
            std::printf("peer %s sent %llu ok %llu failed %llu handler_calls %llu p50_us %llu p99_us %llu\n",
                        peer.peer.node_id.c_str(), static_cast<unsigned long long>(peer.sent),
                        static_cast<unsigned long long>(peer.ok), static_cast<unsigned long long>(peer.failed),
                        static_cast<unsigned long long>(peer.calls),
                        static_cast<unsigned long long>(Percentile(peer.round_trips, 0.50)),
                        static_cast<unsigned long long>(Percentile(peer.round_trips, 0.99)));
        }
        for (auto& [key, value] : MurreRaftTransportStatusRows()) {
            std::printf("%s\t%s\n", key.c_str(), value.c_str());
        }
        // Flushed by hand because _Exit does not flush stdio buffers. The exit code compares
        // handler calls with heartbeats sent, so failed heartbeats still give 0 if each was
        // answered by one call.
        std::fflush(stdout);
        // Handlers still out would touch this frame; leave without unwinding it.
        std::_Exit(calls == heartbeats_sent ? 0 : 1);
    } catch (const std::exception& error) {
        // DuckDB exceptions carry structured text in what(); ErrorData extracts the plain message.
        std::fprintf(stderr, "%s\n", ErrorData(error).RawMessage().c_str());
        return 1;
    }
}

}  // namespace duckdb
