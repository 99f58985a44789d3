#!/usr/bin/python3
"""Load run: blocked-name throughput through the whole agent against the
bare resolver, and the agent's memory under a flood of distinct blocked
names. Loopback only; every run is bounded by dnsperf's time limit and
everything started is stopped.

    bench/agent_load.py --build build/bench [--seconds 10] [--clients 8]

The bare resolver is vigrel-dns-serve with the built-in default settings;
the agent is `lumivale-vigrel run --no-system-dns`, once without an account
and once connected to the fake account service (threat lookups, events,
private-host hashing, a guardian policy). Both forward to a local unbound
DoH server, which blocked names never reach."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
from agent_support import Agent, FakeAccount, Upstream, free_port  # noqa: E402


CLIENT_CPUS = []   # taskset prefix for dnsperf
SERVER_CPUS = []   # and for the servers
OUTSTANDING = 256  # queries in flight: below the point where the servers drop
GUARDIAN = {"version": "load-1", "poll": 300, "essential": ["school.example"], "block": ["bad-guardian.example"],
            "timeHosts": {"games": ["game.example"]}}


def cpu_seconds(pid):
    """User plus system time of every thread of pid so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def dnsperf(port, queries: Path, seconds, clients):
    out = subprocess.run([*CLIENT_CPUS, "dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", str(queries), "-l", str(seconds),
                          "-c", str(clients), "-T", str(min(clients, 4)), "-q", str(OUTSTANDING), "-t", "2"],
                         capture_output=True, text=True, timeout=seconds + 30)
    m = re.search(r"Queries per second:\s+([\d.]+)", out.stdout)
    lost = re.search(r"Queries lost:\s+(\d+)", out.stdout)
    done = re.search(r"Queries completed:\s+(\d+)", out.stdout)
    if not m:
        raise RuntimeError("dnsperf printed no rate:\n" + out.stdout + out.stderr)
    return float(m.group(1)), int(lost.group(1)) if lost else -1, int(done.group(1)) if done else 0


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def write_queries(path: Path, names):
    path.write_text("".join(f"{n} A\n" for n in names))
    return path


class BareResolver:
    def __init__(self, binary, upstream: Upstream, workdir: Path):
        self.port = free_port()
        cfg = {"listen": [f"127.0.0.1:{self.port}"],
               "upstreams": [{"url": f"https://doh.test:{upstream.server.port}/dns-query", "addrs": ["127.0.0.1"]}],
               "caFile": str(upstream.workdir / "ca.pem"), "pins": [upstream.ca.pin]}
        self.cfg = workdir / "serve.json"
        self.cfg.write_text(json.dumps(cfg))
        self.proc = subprocess.Popen([*SERVER_CPUS, binary, "-config", str(self.cfg)], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("LISTEN"):
            self.stop()
            raise RuntimeError("vigrel-dns-serve did not start: " + line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def pinned(agent):
    agent.args = [*SERVER_CPUS, *agent.args]
    return agent


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/bench",
                    help="build directory with both binaries (a test-key build: the fake account signs with it)")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--flood", type=int, default=200000, help="distinct names per flood round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=3, help="measured runs per target")
    ap.add_argument("--server-cpus", help="taskset CPU list for the servers, e.g. 8-9")
    ap.add_argument("--client-cpus", help="taskset CPU list for dnsperf, e.g. 10-13")
    ap.add_argument("--targets", default="bare,local,connected", help="which of bare, local, connected to run")
    args = ap.parse_args()
    build = Path(args.build).resolve()
    if args.server_cpus:
        SERVER_CPUS[:] = ["taskset", "-c", args.server_cpus]
    if args.client_cpus:
        CLIENT_CPUS[:] = ["taskset", "-c", args.client_cpus]
    os.environ["VIGREL_BIN"] = str(build / "lumivale-vigrel")
    serve_bin = str(build / "vigrel-dns-serve")

    work = Path(tempfile.mkdtemp(prefix="vigrel-agent-load-"))
    # 1000 blocked names (adult and gambling), repeated by dnsperf.
    blocked = [f"porn-{i}.example" for i in range(400)] + [f"casino-{i}.example" for i in range(400)] + \
              [f"bet365-{i}.com" for i in range(200)]
    queries = write_queries(work / "blocked.txt", blocked)

    up = Upstream(work / "doh", ["ok.example. 60 IN A 127.1.0.2"]).start()
    fa = FakeAccount().start()
    rates, floods = {}, {}

    def flood(label, port, pid):
        # Distinct blocked names, each asked once: memory must level off.
        rss = [rss_kib(pid)]
        for r in range(args.rounds):
            names = [f"porn-flood-{label[:5]}-{r}-{i}.example" for i in range(args.flood)]
            fq = write_queries(work / "flood.txt", names)
            subprocess.run([*CLIENT_CPUS, "dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", str(fq), "-n", "1",
                            "-c", str(args.clients), "-q", str(OUTSTANDING), "-t", "2"],
                           capture_output=True, timeout=600)
            time.sleep(1)
            rss.append(rss_kib(pid))
        floods[label] = rss

    targets = args.targets.split(",")
    started = {}  # label -> (port, pid, stop)
    history = None
    try:
        if "bare" in targets:
            bare = BareResolver(serve_bin, up, work)
            started["bare resolver"] = (bare.port, bare.proc.pid, bare.stop)
        if "local" in targets:
            a = pinned(Agent(up, api_url=fa.url)).start()
            started["agent, no account"] = (a.port, a.proc.pid, a.cleanup)
        if "connected" in targets:
            # With a guardian policy, as a child's device has: every query
            # also passes the guardian's decision and usage marking.
            dev = fa.add_device(id="dev-load", settings={"private": ["adult"]}, guardian=GUARDIAN)
            c = pinned(Agent(up, api_url=fa.url, token=dev["token"], device_id="dev-load")).start()
            started["agent, connected"] = (c.port, c.proc.pid, c.cleanup)
        # Warm-up: the agents use up the hour's history budget and the
        # connected one fills its threat cache from the fake service.
        for label, (port, _, _) in started.items():
            dnsperf(port, queries, 3, args.clients)
        # Interleaved, so that a busy machine slows every target alike.
        for _ in range(args.repeat):
            for label, (port, pid, _) in started.items():
                before = cpu_seconds(pid)
                qps, lost, done = dnsperf(port, queries, args.seconds, args.clients)
                used = cpu_seconds(pid) - before
                rates.setdefault(label, []).append((qps, lost, 1e6 * used / max(done, 1)))
        for label, (port, pid, _) in started.items():
            flood(label, port, pid)
        if "agent, connected" in started:
            history = len(c.history())
    finally:
        for _, _, stop in started.values():
            stop()
        fa.stop()
        up.stop()

    def median(label, i):
        qs = sorted(r[i] for r in rates[label])
        return qs[len(qs) // 2]

    first = "bare resolver" if "bare resolver" in rates else next(iter(rates))
    base, base_cpu = median(first, 0), median(first, 2)
    for label, runs in rates.items():
        qps = " ".join(f"{r[0]:.0f}" for r in runs)
        lost = sum(r[1] for r in runs)
        print(f"{label:18s} runs {qps:40s} median {median(label, 0):8.0f} q/s  {100 * median(label, 0) / base:5.1f}% "
              f"of bare  lost {lost}  CPU {median(label, 2):5.2f} us/query "
              f"({100 * base_cpu / median(label, 2):5.1f}% of bare's rate at equal CPU)")
    for label, rss in floods.items():
        print(f"{label:18s} RSS KiB before and after each flood of {args.flood}: {' '.join(map(str, rss))}")
    print("connected agent's history lines after its floods:", history)


if __name__ == "__main__":
    main()
