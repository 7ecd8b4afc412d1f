// The areas of the benchmark program, each printing its own figures into the report. Every area
// starts what it needs and releases it before it returns, so they run in any order; the memory
// figures are taken on a quiet process, before the areas that leave large heaps behind.
#pragma once

#include "bench_util.h"

namespace zor::bench {

// connect_ms, raw_stream_mbps: our QUIC layer alone; then relay_connect_ms, relay_stream_mbps
// in the same run, through a zor-relay process on loopback, and relay_connect_under_retry_flood_ms
// (a fresh peer's dial while keys that answer Retry flood the node through the relay).
void quic_figures(Report& report);
// raw_stream_alone_mbps: raw_stream_mbps from a fresh endpoint pair on a fresh process, before
// any other area, to tell the QUIC layer's speed from what the other areas leave behind.
void raw_stream_alone_figure(Report& report);
// relay_clients, relay_kib_per_client, relay_choice_bytes_per_pair, relay_left_kib: 1,000
// clients held by one zor-relay process; then relay_fair_figures.
void relay_figures(Report& report);
// relay_fair_delivery, relay_fair_ping_p99_ms: an honest pair while another client floods;
// relay_many_links_ping_p99_ms: an honest pair while one key tries 1,000 links and another client
// sends it tiny datagrams.
void relay_fair_figures(Report& report);

// dial_bare_ms, dial_proof_ms, dial_proof_ratio.
void dial_figures(Report& report);
// hop_us, hop_one_worker_us: one strictly ordered datagram between two runtimes, apart from QUIC;
// dial_proof_floor_ratio when the dial area ran before it.
void hop_figures(Report& report);
// leak_kib: resident growth over 10,000 sequential dial and close cycles.
void leak_figure(Report& report);

// stream_mbps, stream_sub_mbps.
void stream_figures(Report& report);

// conns_1000_s, conn_kib: 1,000 connections from hosts in a helper process.
void conns_figures(Report& report);
// The helper process's side: `args` are what conns_figures passes after kDialerFlag.
int run_dialer_process(int argc, char** argv);
inline constexpr const char* kDialerFlag = "--dialer-process";

// pairing_ms.
void pairing_figure(Report& report);

// Seed-proof, roster-exchange and pairing Seed codecs; RosterStore load and save.
void codec_figures(Report& report);

}  // namespace zor::bench
