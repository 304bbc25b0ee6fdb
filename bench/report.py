#!/usr/bin/env python3
"""Runs every benchmark program, pinned to one CPU, with repetitions, then prints one table of the
goals (benchmark, median, the ratio a goal names, goal, met or not) and writes it as JSON beside the
programs. The previous run's JSON is kept as results-previous.json and its medians are shown too, so
a run can be compared with the last."""

import argparse
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

# (what, numerator, denominator or None, unit, goal operator, goal value). A figure is a benchmark's
# median real time in ns, or "name:counter" for the median of one of its counters.
GOALS = [
    ("inbound packet, 10,240 rx filters", "BM_InboundPacket/10240", None, "ns", "<=", 100),
    ("inbound packet, 10,240 vs 1 filter", "BM_InboundPacket/10240", "BM_InboundPacket/1", "x", "<=", 1.5),
    ("inbound packet vs the driver's share", "BM_InboundPacket/10240", "BM_DriverClassifies", "x", "<=", 6),
    ("outbound tagged classify, 10,240 tx filters", "BM_OutboundTaggedClassify/10240", None, "ns", "<=", 100),
    ("outbound tagged classify, 10,240 vs 1", "BM_OutboundTaggedClassify/10240", "BM_OutboundTaggedClassify/1", "x",
     "<=", 1.5),
    ("held packet, CPU of all threads", "BM_HeldPacket:cpu_ns_per_packet", None, "ns", "<=", 1000),
    ("flow records read, 10,000 flows", "BM_FlowEvents/10000:items_per_second", None, "/s", ">=", 1e6),
    ("statistics query, 5,000 vs 1 process", "BM_StatisQueryPid/5000", "BM_StatisQueryPid/1", "x", "<=", 1.5),
    ("statistics pair re-add, 5,000 vs 1", "BM_StatisPairReadd/5000", "BM_StatisPairReadd/1", "x", "<=", 1.5),
    ("rx filter delete, 10,240 vs 1", "BM_RxFilterDelete/10240", "BM_RxFilterDelete/1", "x", "<=", 1.5),
    # Measured request by request against the other clock in the same run, so the machine's drift
    # cancels out (the two benchmarks' own medians are further apart than the clocks are).
    ("ioctl over the socket, real vs virtual clock", "BM_IoctlOverSocketRealClock/manual_time:vs_other_clock", None,
     "x", "<=", 1.0),
    # The real host (root only; without it these show "-"). UDP is taken in turn with the bare reader
    # in one run, for the same reason as the ioctl.
    ("real host: UDP, backend vs bare reader", "BM_UdpThroughputInTurn/0/iterations:1/manual_time:backend_vs_bare",
     None, "x", ">=", 0.9),
    ("real host: UDP 1 MB in flight, vs bare", "BM_UdpThroughputInTurn/1048576/iterations:1/manual_time:backend_vs_bare",
     None, "x", ">=", 0.9),
    ("real host: TCP bulk, backend vs bare reader", "BM_TcpThroughput/2/iterations:1/manual_time:Gbit_s",
     "BM_TcpThroughput/1/iterations:1/manual_time:Gbit_s", "x", ">=", 0.9),
    ("real host: memory per held packet", "BM_HeldPacketMemory/iterations:1/manual_time:beyond_driver_bytes_per_held",
     None, "B", "<=", 256),
    ("real host: pace at 1 ms, rate error", "BM_LowQueuePacing/1000/iterations:1/manual_time:rate_error_pct", None,
     "%", "within", 3),
    ("real host: pace at 10 ms, rate error", "BM_LowQueuePacing/10000/iterations:1/manual_time:rate_error_pct", None,
     "%", "within", 0.5),
    ("real host: pace at 100 ms, rate error", "BM_LowQueuePacing/100000/iterations:1/manual_time:rate_error_pct", None,
     "%", "within", 0.5),
    # Traffic no filter can touch leaves the queue: against no queue with connection tracking on,
    # which the fast path needs (UDP in turn, for the ratio's sake; no tracking at all in the counters).
    ("real host: untouched TCP vs no queue", "BM_TcpThroughput/5/iterations:1/manual_time:Gbit_s",
     "BM_TcpThroughput/4/iterations:1/manual_time:Gbit_s", "x", ">=", 0.95),
    ("real host: untouched UDP vs no queue", "BM_UntouchedUdpInTurn/iterations:1/manual_time:untouched_vs_none_ct",
     None, "x", ">=", 0.95),
    ("real host: untouched round trip vs no queue", "BM_PermittedRoundTrip/5/iterations:1/manual_time:rtt_p50_us",
     "BM_PermittedRoundTrip/4/iterations:1/manual_time:rtt_p50_us", "x", "<=", 1.15),
    # Only a round's first add finds the 10,000 bypassed; the slowest of the 40 stands for the p99.
    ("real host: filter add with 10,000 bypassed, p99",
     "BM_FilterAddWithBypassed/1/iterations:1/manual_time:first_add_max_ns", None, "ns", "<=", 2e6),
    # The first packet's work in the connection table (owner lookup, flow, ALE classifies) while the
    # connecting process holds 10,000 sockets; the handshakes go through the whole queue path.
    ("real host: first packet, owners with 10,000 sockets, p99",
     "BM_FirstPacketOfBusyOwner/1/iterations:3000/manual_time:p99_ns", None, "ns", "<=", 200e3),
    ("real host: handshakes completed at 500/s, owners with 10,000 sockets",
     "BM_OwnersOfTenThousandSockets/1/iterations:1/manual_time:completed_pct", None, "pct", ">=", 100),
    # Shaping on, 64-byte UDP from four senders, one per queue: worlds one after another, medians of three.
    ("real host: shaped UDP, 4 queues vs 1", "BM_ShapedUdpQueues/iterations:1/manual_time:q4_vs_q1", None, "x", ">=", 3),
    ("real host: shaped UDP, 4 queues vs 4 bare readers", "BM_ShapedUdpQueues/iterations:1/manual_time:q4_vs_bare4",
     None, "x", ">=", 0.9),
    # The host's stop as SIGTERM runs it, under a 50,000/s stream; lost counts the held ones too.
    ("real host: packets lost on SIGTERM at 50,000/s", "BM_StopLoss/0/iterations:1/manual_time:lost", None,
     "packets", "<=", 0),
    ("real host: packets lost on SIGTERM with 2,000 held", "BM_StopLoss/2000/iterations:1/manual_time:lost", None,
     "packets", "<=", 0),
    ("dashboard: page weight", "BM_DashboardPageWeight:page_bytes", None, "B", "<=", 200_000),
    ("dashboard: agent CPU, 5 pages, 1,000 flows", "BM_DashboardAgentCpu/iterations:1/manual_time:agent_cpu_pct", None,
     "%", "<=", 2),
    ("metrics: scrape, 1,000 flows, 100 lines", "BM_MetricsScrape/real_time", None, "ns", "<=", 5e6),
    # The agent in-process against mirlts-host --backend linux in namespaces of its own (root only):
    # a real process opening 200 connections a second, each timed from its first packet to its first
    # inbound packet delivered with the rx filter's priority. Beside it the same on the simulated host.
    ("agent: flow start to filter in force, p50",
     "BM_AgentFlowStartToFilterRealHost/1000/iterations:1/manual_time:p50_ns", None, "ns", "<=", 1e6),
    ("agent: flow start to filter in force, p99",
     "BM_AgentFlowStartToFilterRealHost/1000/iterations:1/manual_time:p99_ns", None, "ns", "<=", 5e6),
    ("agent: CPU at 200 new flows/s", "BM_AgentFlowStartToFilterRealHost/1000/iterations:1/manual_time:agent_cpu_pct",
     None, "%", "<=", 2),
    ("agent, simulated host: flow start to filter in force, p50",
     "BM_AgentFlowStartToFilter/1000/iterations:1/manual_time:p50_ns", None, "ns", "<=", 1e6),
    ("agent, simulated host: flow start to filter in force, p99",
     "BM_AgentFlowStartToFilter/1000/iterations:1/manual_time:p99_ns", None, "ns", "<=", 5e6),
    ("agent, simulated host: CPU at 200 new flows/s",
     "BM_AgentFlowStartToFilter/1000/iterations:1/manual_time:agent_cpu_pct", None, "%", "<=", 2),
    ("agent: memory per followed flow", "BM_AgentMemoryPerFlow/iterations:1/manual_time:bytes_per_flow", None, "B",
     "<=", 512),
    ("agent: requests for a one-line reload of 1,000 lines", "BM_AgentOneLineReload/iterations:1/manual_time:requests",
     None, "requests", "<=", 2),
]

# The counters a goal may name.
COUNTERS = ("cpu_ns_per_packet", "items_per_second", "pool_bytes_per_flow", "vs_other_clock", "backend_vs_bare",
            "Gbit_s", "beyond_driver_bytes_per_held", "rate_error_pct", "page_bytes", "agent_cpu_pct",
            "untouched_vs_none_ct", "untouched_vs_none", "none_ct_vs_none", "rtt_p50_us", "add_p99_ns", "add_p50_ns",
            "first_add_max_ns", "requeued", "lost", "p50_ns", "p99_ns", "bytes_per_flow", "requests", "completed_pct", "connect_p99_ns")

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def pick_cpu():
    cpus = sorted(os.sched_getaffinity(0))
    return int(os.environ.get("MIRLTS_BENCH_CPU", cpus[-1]))


# Programs that place their own threads, each on a CPU of its own (sender, queue thread, receiver,
# the driver's worker), or leave them to the scheduler: squeezed onto one CPU they would measure
# each other.
# The agent's benchmarks are several processes (the agent, its host, the programs whose flows it
# follows) that take turns by the millisecond: on one CPU each would wait for the others.
SELF_PLACED = {"linux_queue_bench", "owner_bench", "agent_bench", "agent_linux_bench"}


def run(program, reps, cpu):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        # Repetitions of a program's benchmarks run in random order, so a drift of the machine during
        # the run does not land on one side of a ratio.
        cmd = [program, f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
               f"--benchmark_out={out.name}", "--benchmark_out_format=json"]
        if shutil.which("taskset") and os.path.basename(program) not in SELF_PLACED:
            cmd = ["taskset", "-c", str(cpu)] + cmd
        if subprocess.run(cmd).returncode != 0:
            return None
        with open(out.name) as f:
            return json.load(f)


def medians(report):
    runs = {}
    for b in report.get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        entry = runs.setdefault(b["run_name"], {"time": [], "counters": {}})
        # The benchmark thread's CPU time: on a shared machine wall time also counts whoever else ran
        # on the pinned CPU meanwhile. Benchmarks that measure waiting name themselves .../real_time,
        # or .../manual_time when they time the part that matters themselves.
        key = "real_time" if b["run_name"].endswith(("/real_time", "/manual_time")) else "cpu_time"
        entry["time"].append(b[key] * TO_NS[b.get("time_unit", "ns")])
        for key, value in b.items():
            if key in COUNTERS:
                entry["counters"].setdefault(key, []).append(value)
    out = {}
    for name, entry in runs.items():
        out[name] = statistics.median(entry["time"])
        for key, values in entry["counters"].items():
            out[f"{name}:{key}"] = statistics.median(values)
    return out


def show(value, unit):
    if value is None:
        return "-"
    if unit == "x":
        return f"{value:.2f}x"
    if unit == "/s":
        return f"{value / 1e6:.2f} M/s"
    if unit == "%":
        return f"{value:+.2f} %"
    if unit == "pct":
        return f"{value:.2f} %"
    if unit == "B":
        return f"{value:.1f} B"
    if unit in ("packets", "requests"):
        return f"{value:.0f}"
    if value >= 1e4:
        return f"{value / 1e3:.1f} us"
    return f"{value:.1f} ns"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("bench_dir", help="the folder of the built benchmark programs")
    ap.add_argument("--reps", type=int, default=int(os.environ.get("MIRLTS_BENCH_REPS", 5)),
                    help="repetitions per benchmark (the table shows their median; default 5)")
    args = ap.parse_args()

    cpu = pick_cpu()
    figures = {}
    failed = []
    for program in sorted(glob.glob(os.path.join(args.bench_dir, "*_bench"))):
        if not os.access(program, os.X_OK):
            continue
        report = run(program, args.reps, cpu)
        if report is None:
            failed.append(os.path.basename(program))
            continue
        figures.update(medians(report))

    results = os.path.join(args.bench_dir, "results.json")
    previous_path = os.path.join(args.bench_dir, "results-previous.json")
    previous = {}
    if os.path.exists(results):
        os.replace(results, previous_path)
    if os.path.exists(previous_path):
        with open(previous_path) as f:
            previous = {row["goal"]: row for row in json.load(f).get("goals", [])}

    rows = []
    for what, num, den, unit, op, goal in GOALS:
        a = figures.get(num)
        b = figures.get(den) if den else None
        value = None if a is None or (den and not b) else (a / b if den else a)
        met = None if value is None else {"<=": value <= goal, ">=": value >= goal, "within": abs(value) <= goal}[op]
        rows.append({"goal": what, "benchmark": num, "median": a, "against": den, "against_median": b,
                     "value": value, "unit": unit, "op": op, "target": goal, "met": met,
                     "last": previous.get(what, {}).get("value")})

    with open(results, "w") as f:
        json.dump({"cpu": cpu, "repetitions": args.reps, "medians": figures, "goals": rows}, f, indent=1)

    head = ("goal", "benchmark", "median", "figure", "last", "target", "met")
    table = []
    for r in rows:
        median_unit = "/s" if r["benchmark"].endswith("items_per_second") else "ns"
        if r["benchmark"].endswith(("vs_other_clock", "vs_bare")):
            median_unit = "x"
        elif r["unit"] in ("%", "pct", "B", "packets") or r["benchmark"].endswith("Gbit_s"):
            median_unit = None
        target = f"within +-{r['target']:g} %" if r["op"] == "within" else f"{r['op']} {show(r['target'], r['unit'])}"
        median = show(r["median"], median_unit) if median_unit else ("-" if r["median"] is None else f"{r['median']:.4g}")
        table.append((r["goal"], r["benchmark"], median, show(r["value"], r["unit"]),
                      show(r["last"], r["unit"]), target,
                      "-" if r["met"] is None else ("yes" if r["met"] else "NO")))
    widths = [max(len(str(x)) for x in col) for col in zip(head, *table)]
    print()
    print(f"Medians of {args.reps} repetitions, pinned to CPU {cpu} (CPU time; wall time for .../real_time and .../manual_time);"
          f" written to {results}")
    for line in [head] + table:
        print("  ".join(str(x).ljust(w) for x, w in zip(line, widths)).rstrip())
    if failed:
        print("failed: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
