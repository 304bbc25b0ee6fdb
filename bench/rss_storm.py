#!/usr/bin/env python3
"""A storm of short TCP connections through the real host, sampling its resident size: the host's
memory must stay flat however long the storm runs. Two network namespaces of its own joined by a
veth pair; the host runs in the first with the driver loaded and the controller's device open, a
client there connects to a server in the second at the given rate and resets each connection at
once. A client held up keeps to its rate and never bursts to catch up; what it missed is counted
as skipped.

Prints one line per sample (seconds, connections made, host RSS in kB, debugger log lines
written, flows the host knows, connects failed, connections skipped). Keeps the host's log and
each sample in full in a directory of its own: the clients' failures by errno and slowest
connect, the host's queue counters and memory, both namespaces' TCP counters and conntrack
counts, and, whenever the rate falls, where the host's and the server's threads wait.
Everything else it made is removed when it ends, also on failure or Ctrl-C. Needs root."""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


class Channel:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.buf = b""
        self.slow = None  # called every 5 s that a reply is overdue

    def call(self, req):
        self.s.sendall((json.dumps(req) + "\n").encode())
        while b"\n" not in self.buf:
            self.s.settimeout(5 if self.slow else None)
            try:
                chunk = self.s.recv(1 << 20)
            except socket.timeout:
                self.slow(req["op"])
                continue
            if not chunk:
                raise RuntimeError("the host closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        reply = json.loads(line)
        if not reply.get("ok"):
            raise RuntimeError(f"{req['op']}: {reply}")
        return reply


SERVER = r"""
import socket, sys
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind((sys.argv[1], int(sys.argv[2]))); l.listen(4096)
print("ready", flush=True)
while True:
    c, _ = l.accept(); c.close()
"""

CLIENT = r"""
import errno, json, socket, struct, sys, time
addr, port, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
linger = struct.pack("ii", 1, 0)
start = time.monotonic(); made = 0; failed = {}; skipped = 0; slowest = 0.0; last = start
def report():
    global slowest
    print(json.dumps({"made": made, "failed": failed, "skipped": skipped, "slowest_ms": round(slowest * 1000, 1)}),
          flush=True)
    slowest = 0.0
while True:
    now = time.monotonic()
    if now - start >= seconds: break
    due = int((now - start) * rate)
    # A client held up (a loaded machine) keeps its rate rather than catching up at full speed
    # afterwards: connections more than a tenth of a second overdue are skipped and counted.
    late = due - made - sum(failed.values()) - skipped - int(rate / 10)
    if late > 0: skipped += late
    while made + sum(failed.values()) + skipped < due:
        s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger); s.settimeout(2)
        t0 = time.monotonic()
        try:
            s.connect((addr, port)); made += 1
        except socket.timeout:
            failed["timeout"] = failed.get("timeout", 0) + 1
        except OSError as e:
            name = errno.errorcode.get(e.errno, str(e.errno))
            failed[name] = failed.get(name, 0) + 1
        slowest = max(slowest, time.monotonic() - t0)
        s.close()
        if time.monotonic() - last >= 1: break
    if time.monotonic() - last >= 1:
        last = time.monotonic(); report()
    time.sleep(0.0005)
report()
"""


def netns_read(ns, path):
    r = subprocess.run(["ip", "netns", "exec", ns, "cat", path], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else ""


def tcp_counters(ns):
    """The namespace's TCP counters that tell where handshakes die (listen queue, SYN retries, resets)."""
    r = subprocess.run(["ip", "netns", "exec", ns, "nstat", "-az", "--json"], capture_output=True, text=True)
    try:
        kernel = json.loads(r.stdout)["kernel"]
    except (ValueError, KeyError):
        return {}
    keep = ("TcpExtListenOverflows", "TcpExtListenDrops", "TcpExtTCPSynRetrans", "TcpExtTCPTimeouts",
            "TcpAttemptFails", "TcpEstabResets", "TcpExtTCPReqQFullDrop", "TcpExtTCPBacklogDrop")
    return {k: kernel[k] for k in keep if k in kernel}


def conntrack_count(ns):
    text = netns_read(ns, "/proc/sys/net/netfilter/nf_conntrack_count").strip()
    return int(text) if text.isdigit() else -1


def memory_kb(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "VmHWM", "RssAnon", "Threads"):
                out[key] = int(line.split()[1])
    return out


def threads_of(pid):
    """Each thread's name, state and where the kernel has it waiting: what a stall is stuck on."""
    out = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/comm") as f:
                comm = f.read().strip()
            with open(base + "/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(base + "/wchan") as f:
                wchan = f.read().strip()
        except OSError:
            continue
        out.append(f"{tid}:{comm}:{state}:{wchan}")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", required=True, help="the mirlts-host binary")
    ap.add_argument("--minutes", type=float, default=30, help="how long the storm lasts (default 30)")
    ap.add_argument("--rate", type=float, default=2000, help="connections per second (default 2000)")
    ap.add_argument("--clients", type=int, default=4, help="client processes sharing the rate (default 4)")
    ap.add_argument("--sample", type=float, default=10, help="seconds between samples (default 10)")
    ap.add_argument("--keep", help="directory for the host's log and the samples in full (default: a new one, "
                    "named at the start)")
    ap.add_argument("--host-arg", action="append", default=[], help="one more argument for the host (repeatable)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("rss_storm: needs root (network namespaces and the real host)")

    keep = args.keep or tempfile.mkdtemp(prefix="mirlts-storm-out-")
    os.makedirs(keep, exist_ok=True)
    print(f"# host log and samples in {keep}", flush=True)
    tag = f"mirlts-storm-{os.getpid()}"
    ns_a, ns_b = tag + "-a", tag + "-b"
    procs = []
    tmp = tempfile.mkdtemp(prefix="mirlts-storm-")
    sock = os.path.join(tmp, "run", "host.sock")
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    try:
        run("ip", "netns", "add", ns_a)
        run("ip", "netns", "add", ns_b)
        run("ip", "-n", ns_a, "link", "add", "st0", "type", "veth", "peer", "name", "st1", "netns", ns_b)
        run("ip", "-n", ns_a, "addr", "add", "10.231.0.1/24", "dev", "st0")
        run("ip", "-n", ns_b, "addr", "add", "10.231.0.2/24", "dev", "st1")
        for ns, dev in ((ns_a, "st0"), (ns_b, "st1")):
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")

        host = subprocess.Popen(["ip", "netns", "exec", ns_a, args.host, "--backend", "linux", "--listen", sock] +
                                args.host_arg, stderr=subprocess.PIPE, text=True)
        procs.append(host)
        t0 = time.monotonic()
        host_log = open(os.path.join(keep, "host.log"), "w")

        def log_line(line):
            host_log.write(f"{time.monotonic() - t0:9.3f} {line}")
            host_log.flush()

        for line in host.stderr:
            log_line(line)
            if "listening on" in line:
                break
        else:
            raise RuntimeError("the host did not start")
        threading.Thread(target=lambda: [log_line(line) for line in host.stderr], daemon=True).start()
        ctl = Channel(sock)
        ctl.call({"op": "load"})
        ctl.call({"op": "open"})
        host_pid = host.pid  # ip netns exec runs the program in its own process

        server = subprocess.Popen(["ip", "netns", "exec", ns_b, sys.executable, "-c", SERVER, "10.231.0.2", "7000"],
                                  stdout=subprocess.PIPE, text=True)
        procs.append(server)
        server.stdout.readline()
        seconds = args.minutes * 60
        clients = []
        for _ in range(args.clients):
            c = subprocess.Popen(["ip", "netns", "exec", ns_a, sys.executable, "-c", CLIENT, "10.231.0.2", "7000",
                                  str(args.rate / args.clients), str(seconds)], stdout=subprocess.PIPE, text=True)
            procs.append(c)
            clients.append(c)
        latest = [{"made": 0, "failed": {}, "skipped": 0, "slowest_ms": 0.0} for _ in clients]

        def follow(i, c):
            for line in c.stdout:
                latest[i] = json.loads(line)

        for i, c in enumerate(clients):
            threading.Thread(target=follow, args=(i, c), daemon=True).start()
        samples = open(os.path.join(keep, "samples.jsonl"), "w")

        def unresponsive(op):
            # A host that does not answer is caught where it waits, which no later sample can show.
            record = {"t": round(time.monotonic() - start, 1), "host_unresponsive": op,
                      "host_threads": threads_of(host_pid),
                      "nfqueue": netns_read(ns_a, "/proc/net/netfilter/nfnetlink_queue")}
            samples.write(json.dumps(record) + "\n")
            samples.flush()

        ctl.slow = unresponsive
        start = time.monotonic()
        print("seconds connections rss_kb debug_lines flows failed skipped", flush=True)
        before = (0.0, 0)
        while not stop.is_set():
            t = time.monotonic() - start
            lines = ctl.call({"op": "debug_log", "since": 1 << 62})["next"]
            flows = len(ctl.call({"op": "flows"})["flows"])
            made = sum(x["made"] for x in latest)
            failed = {}
            for x in latest:
                for k, n in x["failed"].items():
                    failed[k] = failed.get(k, 0) + n
            rate = (made - before[1]) / (t - before[0]) if t > before[0] else 0.0
            before = (t, made)
            stats = ctl.call({"op": "queue_stats"})
            sample = {"t": round(t, 1), "made": made, "rate": round(rate), "failed": failed,
                      "skipped": sum(x["skipped"] for x in latest),
                      "slowest_ms": max(x["slowest_ms"] for x in latest), "memory": memory_kb(host_pid),
                      "debug_lines": lines, "flows": flows, "queue_stats": stats,
                      "conntrack": [conntrack_count(ns_a), conntrack_count(ns_b)],
                      "tcp_client": tcp_counters(ns_a), "tcp_server": tcp_counters(ns_b),
                      "load": os.getloadavg()[0]}
            # Where things wait when the connections stop coming through.
            if t > args.sample and rate < args.rate / 4:
                sample["host_threads"] = threads_of(host_pid)
                sample["nfqueue"] = netns_read(ns_a, "/proc/net/netfilter/nfnetlink_queue")
                sample["server_threads"] = threads_of(server.pid)
            samples.write(json.dumps(sample) + "\n")
            samples.flush()
            print(f"{t:.0f} {made} {sample['memory'].get('VmRSS', -1)} {lines} {flows} {sum(failed.values())} "
                  f"{sample['skipped']}", flush=True)
            if all(c.poll() is not None for c in clients):
                break
            stop.wait(args.sample)
        ctl.call({"op": "quit"})
        host.wait(timeout=30)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for ns in (ns_a, ns_b):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
