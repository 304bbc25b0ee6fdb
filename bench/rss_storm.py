#!/usr/bin/env python3
"""A storm of short TCP connections through the real host, sampling its resident size: the host's
memory must stay flat however long the storm runs. Two network namespaces of its own joined by a
veth pair; the host runs in the first with the driver loaded and the controller's device open, a
client there connects to a server in the second at the given rate and resets each connection at
once. Prints one line per sample (seconds, connections made, host RSS in kB, debugger log lines
written, flows the host knows); everything it made is removed when it ends, also on failure or Ctrl-C. Needs root."""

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

    def call(self, req):
        self.s.sendall((json.dumps(req) + "\n").encode())
        while b"\n" not in self.buf:
            chunk = self.s.recv(1 << 20)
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
import socket, struct, sys, time
addr, port, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
linger = struct.pack("ii", 1, 0)
start = time.monotonic(); made = 0; failed = 0
while True:
    now = time.monotonic()
    if now - start >= seconds: break
    due = int((now - start) * rate)
    while made + failed < due:
        s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger); s.settimeout(2)
        try:
            s.connect((addr, port)); made += 1
        except OSError:
            failed += 1
        s.close()
    if made % 1000 == 0: print(made, failed, flush=True)
    time.sleep(0.0005)
print(made, failed, flush=True)
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", required=True, help="the mirlts-host binary")
    ap.add_argument("--minutes", type=float, default=30, help="how long the storm lasts (default 30)")
    ap.add_argument("--rate", type=float, default=2000, help="connections per second (default 2000)")
    ap.add_argument("--clients", type=int, default=4, help="client processes sharing the rate (default 4)")
    ap.add_argument("--sample", type=float, default=10, help="seconds between samples (default 10)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("rss_storm: needs root (network namespaces and the real host)")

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

        host = subprocess.Popen(["ip", "netns", "exec", ns_a, args.host, "--backend", "linux", "--listen", sock],
                                stderr=subprocess.PIPE, text=True)
        procs.append(host)
        for line in host.stderr:
            if "listening on" in line:
                break
        else:
            raise RuntimeError("the host did not start")
        threading.Thread(target=lambda: [None for _ in host.stderr], daemon=True).start()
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
        made = [0] * len(clients)

        def follow(i, c):
            for line in c.stdout:
                made[i] = int(line.split()[0])

        for i, c in enumerate(clients):
            threading.Thread(target=follow, args=(i, c), daemon=True).start()
        start = time.monotonic()
        print("seconds connections rss_kb debug_lines flows", flush=True)
        while not stop.is_set():
            t = time.monotonic() - start
            lines = ctl.call({"op": "debug_log", "since": 1 << 62})["next"]
            flows = len(ctl.call({"op": "flows"})["flows"])
            print(f"{t:.0f} {sum(made)} {rss_kb(host_pid)} {lines} {flows}", flush=True)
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
