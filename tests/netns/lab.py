#!/usr/bin/env python3
"""The network stream across machines, simulated with network namespaces this
script makes itself (root only): one namespace runs the library with the
emulator and publishes on 10.203.N.1 with CURVE; subscribers in three other
namespaces receive it over a bridge of veth pairs (in a namespace of its own);
one subscriber's link runs through vde_switch and wirefilter (delay and
jitter: this kernel has no netem); another's is cut with nftables and restored.

    lab.py BUILD_BIN_DIR        run the whole test (exit 77: skipped, not root)

Cases, all in one 30 s stream of 256 channels at 1000 Hz:
  - subscribers A (plain link) and B (delayed link) receive every set, in
    order, with the values of the emulator's seeded source;
  - D (beside A) stops reading for a while: only D's gaps grow, A, B and the
    library's own ring lose nothing;
  - C's link is cut for 4 s and restored: C resumes, the gap is reported with
    its size, and every set C counts as received came, with its right values;
  - B's clock offset to the publisher (the namespaces share one clock, so the
    true offset is 0) comes out within 0.5 ms;
  - a client whose key is not allowed, and one with the wrong server key,
    receive nothing.

KEST_REQUIRE_NETNS=1 turns the skip into a failure (CI runs as root).
Everything it made (namespaces, links, processes, files) goes at the end,
also after a failure. Roles run as `lab.py publish ...` / `lab.py subscribe ...`.
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "python"))

SEED = 4711
STREAM_S = 30.0
CHANNELS = 256
RATE_HZ = 1000
PORT = 5555
DELAY = "3+1"  # wirefilter: ms each way, with jitter
CUT_AT_S, CUT_FOR_S = 10.0, 4.0
PAUSE_AT_S, PAUSE_FOR_S = 3.0, 15.0
OFFSET_LIMIT_NS = 500_000
SKIP = 77


# ---------------------------------------------------------------- the values

def seeded_values(seed, tics, channels):
    """The emulator's synthetic samples (tools/sim/SyntheticSource.cpp) for
    these tics: int16 (len(tics), channels), computed with numpy."""
    import numpy as np

    u = np.uint64
    m = (1 << 64) - 1

    def mix(x):
        x = x + u(0x9E3779B97F4A7C15)
        x = (x ^ (x >> u(30))) * u(0xBF58476D1CE4E5B9)
        x = (x ^ (x >> u(27))) * u(0x94D049BB133111EB)
        return x ^ (x >> u(31))

    def mix_int(x):
        return int(mix(np.array([x & m], dtype=np.uint64))[0])

    with np.errstate(over="ignore"):
        ch = np.arange(channels, dtype=np.uint64)
        params = np.array([mix_int(seed ^ mix_int(0x5EED0000 + c)) for c in range(channels)],
                          dtype=np.uint64)
        offset = (params % u(4001)).astype(np.int64) - 2000
        amplitude = 200 + ((params >> u(16)) % u(1001)).astype(np.int64)
        freq = u(1000) + (params >> u(32)) % u(39001)
        phase0 = (params >> u(48)).astype(np.int64)
        t = np.asarray(tics, dtype=np.uint64)[:, None]
        turns = (freq[None, :] * t) % u(1000000)
        phase = ((turns * u(65536) // u(1000000)).astype(np.int64) + phase0[None, :]) & 0xFFFF
        p = phase & 0x7FFF
        q = p * (32768 - p)
        sine = amplitude[None, :] * 16 * q // (5 * 32768 * 32768 - 4 * q)
        sine = np.where(phase & 0x8000, -sine, sine)
        noise = (mix(u(seed) ^ mix((ch[None, :] << u(32)) | t)) % u(101)).astype(np.int64) - 50
        v = offset[None, :] + sine + noise
    return np.clip(v, -32768, 32767).astype(np.int16)


# ---------------------------------------------------------------- the roles

def wait_for(path, seconds, process=None):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if path.exists():
            return True
        if process is not None and process.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def role_publish(work, ready_count):
    """The library with the emulator; publishes (KEST_PUBLISH_ENDPOINT) from
    the session's start; streams once every subscriber is ready."""
    import kestlib
    import numpy as np
    from kestlib.net import Publisher

    work = pathlib.Path(work)
    control = str(work / "sim.sock")
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    emulator = kestlib.Emulator(["--control", control, "--quiet", "--seed", str(SEED),
                                 "false", "50", "true", "4", str(port)]).start()
    result = {}
    try:
        with kestlib.Session(port=port) as session:
            pub = Publisher()  # the configured endpoint: running already
            session.configure(None)  # default sensing: 256 channels
            session.sense.configure(samples_per_packet=4, rate_hz=RATE_HZ)
            (work / "publishing").write_text("")
            end = time.monotonic() + 60
            while time.monotonic() < end and len(list(work.glob("ready-*"))) < ready_count:
                time.sleep(0.05)
            session.sense.start()
            (work / "streaming").write_text(str(time.monotonic()))
            got = 0
            values = np.zeros((4000, CHANNELS), dtype=np.int16)
            tics = np.zeros(4000, dtype=np.uint32)
            end = time.monotonic() + STREAM_S
            while time.monotonic() < end:
                got += session.sense.read_into(values, tics, timeout_ms=100)
            session.sense.stop()
            time.sleep(0.5)
            got += session.sense.available()  # what came after the last read stays in the ring
            with kestlib.EmulatorControl(control) as ctl:
                sense = ctl.call("state")["sense"]
            result = {"sent": sense["sample_sets"], "ring_sets": got,
                      "dropped": session.sense.dropped, "status": pub.status()}
            time.sleep(1.5)  # a status message after the stream's end
            (work / "stopped").write_text("")
            end = time.monotonic() + 30
            while time.monotonic() < end and len(list(work.glob("done-*"))) < ready_count:
                time.sleep(0.05)
    finally:
        emulator.stop()
    print(json.dumps(result))


def role_subscribe(work, name, endpoint, server_key, client_secret, behaviour):
    """One subscriber: reads until the publisher stops, as `behaviour` says."""
    import numpy as np
    from kestlib.net import Subscriber

    work = pathlib.Path(work)
    sub = Subscriber(endpoint, server_key=server_key, client_secret=client_secret,
                     receive_hwm=16 if behaviour == "pause" else 0,
                     probe_interval_s=1.0)
    if behaviour == "pause":
        sub._socket.setsockopt(__import__("zmq").RCVBUF, 65536)
    messages = 0
    # Ready once the metadata came back for our subscription (or, for the
    # subscribers that must get nothing, after a while).
    end = time.monotonic() + (20 if behaviour in ("plain", "pause", "cut") else 3)
    while time.monotonic() < end and sub.meta is None:
        if sub.receive(0.1) is not None:
            messages += 1
    messages += sub.meta is not None
    (work / f"ready-{name}").write_text("")
    index, tics, values = [], [], []
    started = None
    paused = False
    end = time.monotonic() + STREAM_S + 40  # bounded, whatever happens
    while time.monotonic() < end and not (work / "stopped").exists():
        if started is None and (work / "streaming").exists():
            started = float((work / "streaming").read_text())
        if behaviour == "pause" and started is not None and not paused:
            if time.monotonic() - started > PAUSE_AT_S:
                paused = True
                time.sleep(PAUSE_FOR_S)  # not reading: its queues fill, then it loses batches
        b = sub.receive(0.1)
        if b is None:
            continue
        messages += 1
        if behaviour == "sample-only-count":
            continue
        index.append(np.arange(b.index, b.index + len(b), dtype=np.int64))
        tics.append(b.tics.copy())
        values.append(b.values.copy())
    # What came after the last batch (status, events).
    for _ in range(20):
        sub.receive(0.05)
    out = {"name": name, "messages": messages + len(sub.events)
           + (sub.status is not None) + (sub.clock is not None),
           "gaps": sub.gaps, "missed_sets": sub.missed_sets, "missed_batches": sub.missed_batches,
           "received_sets": sub.received_sets, "restarts": sub.restarts}
    if index:
        idx = np.concatenate(index)
        t = np.concatenate(tics)
        v = np.concatenate(values)
        out.update(first_index=int(idx[0]), last_index=int(idx[-1]),
                   increasing=bool(np.all(np.diff(idx) > 0)),
                   span_accounted=int(idx[-1] - idx[0] + 1) == sub.received_sets + sub.missed_sets
                   - sum(g["sets"] for g in sub.gaps if g["at_index"] <= idx[0]),
                   values_match=bool(np.array_equal(v, seeded_values(SEED, t, v.shape[1]))),
                   channels=int(v.shape[1]))
    if behaviour == "plain" and name == "B":
        found = sub.measure_clock(probes=32)
        out["clock_offset_ns"], out["clock_round_trip_ns"] = found if found else (None, None)
    out["events"] = [e.get("event") for e in sub.events]
    out["status"] = {k: v for k, v in (sub.status or {}).items() if k != "_header"}
    sub.close()
    (work / f"done-{name}").write_text("")
    print(json.dumps(out))


# ---------------------------------------------------------------- the lab

class Lab:
    """Namespaces pub, A, B, C and sw (the bridge), addresses 10.203.N.0/24."""

    def __init__(self, work):
        self.work = work
        self.tag = f"k{os.getpid() % 100000}"
        self.net = 20 + os.getpid() % 200
        self.ns = {r: f"{self.tag}-{r}" for r in ("sw", "pub", "A", "B", "C")}
        self.made = []
        self.processes = []

    def ip(self, *args, ns=None, check=True):
        cmd = (in_netns(ns) if ns else []) + list(args)
        return subprocess.run(cmd, check=check, capture_output=True, text=True)

    def address(self, host):
        return f"10.203.{self.net}.{ {'pub': 1, 'A': 2, 'B': 3, 'C': 4}[host] }"

    def build(self):
        for ns in self.ns.values():
            self.ip("ip", "netns", "add", ns)
            self.made.append(ns)
            self.ip("ip", "link", "set", "lo", "up", ns=ns)
        sw = self.ns["sw"]
        bridge = f"{self.tag}br"
        self.ip("ip", "link", "add", bridge, "type", "bridge", ns=sw)
        self.ip("ip", "link", "set", bridge, "up", ns=sw)
        hosts = ("pub", "A", "B", "C")
        for host in hosts:
            inner, outer = f"{self.tag}{host}i", f"{self.tag}{host}o"
            self.ip("ip", "link", "add", inner, "netns", self.ns[host], "type", "veth",
                    "peer", "name", outer, "netns", sw)
            self.ip("ip", "addr", "add", self.address(host) + "/24", "dev", inner, ns=self.ns[host])
            self.ip("ip", "link", "set", inner, "up", ns=self.ns[host])
            self.ip("ip", "link", "set", outer, "up", ns=sw)
            if host != "B":
                self.ip("ip", "link", "set", outer, "master", bridge, ns=sw)
        # B's link: its veth on a bridge of its own with tap X; vde_switch on X,
        # wirefilter between it and tap Y on the main bridge delays both ways.
        side, x, y = f"{self.tag}bb", f"{self.tag}tx", f"{self.tag}ty"
        self.ip("ip", "link", "add", side, "type", "bridge", ns=sw)
        self.ip("ip", "link", "set", side, "up", ns=sw)
        self.ip("ip", "link", "set", f"{self.tag}Bo", "master", side, ns=sw)
        for tap, master in ((x, side), (y, bridge)):
            self.ip("ip", "tuntap", "add", tap, "mode", "tap", ns=sw)
            self.ip("ip", "link", "set", tap, "master", master, ns=sw)
            self.ip("ip", "link", "set", tap, "up", ns=sw)
        vde = self.work / "vde"
        pidfile = self.work / "vde.pid"
        with open(self.work / "vde.log", "w") as log:
            subprocess.run([*in_netns(sw), "vde_switch", "--daemon", "--hub",
                            "--tap", x, "--sock", str(vde), "--pidfile", str(pidfile)],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
        wait_for(pidfile, 5)
        self.vde_pid = int(pidfile.read_text().strip()) if pidfile.exists() else None
        log = open(self.work / "wirefilter.log", "w")
        self.processes.append(subprocess.Popen(
            [*in_netns(sw), "sh", "-c",
             f"sleep infinity | exec wirefilter -v {vde}:tap://{y} -d {DELAY}"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True))
        # Every host knows the others' addresses: no ARP through the delay line.
        macs = {h: json.loads(self.ip("ip", "-j", "link", "show", f"{self.tag}{h}i",
                                      ns=self.ns[h]).stdout)[0]["address"] for h in hosts}
        for h in hosts:
            for other in hosts:
                if other != h:
                    self.ip("ip", "neigh", "replace", self.address(other), "lladdr", macs[other],
                            "dev", f"{self.tag}{h}i", "nud", "permanent", ns=self.ns[h])

    def run(self, host, args, env, name):
        out = open(self.work / f"{name}.out", "w")
        err = open(self.work / f"{name}.err", "w")
        p = subprocess.Popen([*in_netns(self.ns[host]), sys.executable, __file__, *args],
                             env=env, stdout=out, stderr=err, start_new_session=True)
        self.processes.append(p)
        return p

    def cut(self, host, on):
        ns = self.ns[host]
        if on:
            pub = self.address("pub")
            rules = (f"table inet {self.tag} {{\n"
                     f"  chain i {{ type filter hook input priority 0; ip saddr {pub} drop; }}\n"
                     f"  chain o {{ type filter hook output priority 0; ip daddr {pub} drop; }}\n"
                     "}\n")
            subprocess.run([*in_netns(ns), "nft", "-f", "-"], input=rules, text=True,
                           check=True)
        else:
            self.ip("nft", "delete", "table", "inet", self.tag, ns=ns, check=False)

    def teardown(self):
        for p in self.processes:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in self.processes:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
        if getattr(self, "vde_pid", None):
            try:
                os.kill(self.vde_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for ns in reversed(self.made):  # links and tables go with their namespaces
            self.ip("ip", "netns", "del", ns, check=False)


def in_netns(ns):
    # nsenter changes the network namespace only; "ip netns exec" also remounts
    # /sys, which fails where / is not a mount point (a chroot).
    return ["nsenter", f"--net=/run/netns/{ns}", "--"]


def can_run():
    if os.geteuid() != 0:
        return "needs root (network namespaces)"
    for tool in ("ip", "nsenter", "nft", "vde_switch", "wirefilter"):
        if shutil.which(tool) is None:
            return f"needs {tool} (scripts/install-deps.sh installs it)"
    probe = f"kprobe{os.getpid()}"
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        return f"cannot make a network namespace: {r.stderr.strip()}"
    r = subprocess.run([*in_netns(probe), "ip", "link", "set", "lo", "up"], capture_output=True,
                       text=True)
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    if r.returncode != 0:
        return f"cannot enter a network namespace: {r.stderr.strip()}"
    return None


def netns_mounts():
    # os.path.ismount misses a bind mount within one file system.
    with open("/proc/self/mountinfo") as f:
        return sum(1 for line in f if line.split()[4] == "/run/netns")


def main_lab(bin_dir):
    # "ip netns add" leaves /run/netns mounted: take it down again if it was not.
    netns_mounted = netns_mounts() > 0
    try:
        return run_lab(bin_dir)
    finally:
        # (It may be mounted twice over: the bind and the shared mount.)
        for _ in range(4):
            if netns_mounted or not netns_mounts() or os.listdir("/run/netns"):
                break
            subprocess.run(["umount", "/run/netns"], capture_output=True)


def run_lab(bin_dir):
    why = can_run()
    if why:
        if os.environ.get("KEST_REQUIRE_NETNS") == "1":
            print(f"FAIL: the network namespace test cannot run: {why}")
            return 1
        print(f"SKIPPED: the network namespace test {why}")
        return SKIP
    work = pathlib.Path(tempfile.mkdtemp(prefix="kest-netns-"))
    os.chmod(work, 0o755)
    lab = Lab(work)
    failures = []
    try:
        lab.build()
        keys = work / "certs" / "stream"
        from kestlib import net

        server_public, _ = net.keygen(keys)
        for client in ("A", "B", "C", "D", "E", "F"):
            net.keygen(keys, client=client)
        for client in ("A", "B", "C", "D", "F"):  # E is not allowed
            shutil.copy(keys / "clients" / f"{client}.public", keys / "allowed")
        wrong_server, _ = net.keygen(work / "other")
        endpoint = f"tcp://{lab.address('pub')}:{PORT}"
        env = dict(os.environ)
        for k in ("KEST_SHM_NAME_SUFFIX", "KEST_SIM_CONTROL", "XDG_CONFIG_HOME"):
            env.pop(k, None)
        env.update(PYTHONPATH=str(REPO / "python"), KEST_LIB_PATH=str(bin_dir),
                   KEST_SIM_PATH=str(pathlib.Path(bin_dir) / "kest-ens-sim"),
                   KEST_DATA_DIR=str(work / "data"), KEST_CERT_DIR=str(work / "certs"),
                   KEST_WIFI_LISTEN_ADDRESS="127.0.0.1", KEST_PUBLISH_ENDPOINT=endpoint,
                   KEST_SHM_NAME_SUFFIX=f".netns-{os.getpid()}", PYTHONDONTWRITEBYTECODE="1")
        subs = [("A", "A", "plain", server_public), ("B", "B", "plain", server_public),
                ("C", "C", "cut", server_public), ("D", "A", "pause", server_public),
                ("E", "A", "nothing", server_public), ("F", "A", "nothing", wrong_server)]
        publisher = lab.run("pub", ["publish", str(work), str(len(subs))], env, "publisher")
        if not wait_for(work / "publishing", 60, publisher):
            raise RuntimeError("the publisher did not start: "
                               + (work / "publisher.err").read_text()[-2000:])
        procs = {}
        for name, host, behaviour, server_key in subs:
            procs[name] = lab.run(host, ["subscribe", str(work), name, endpoint, str(server_key),
                                         str(keys / "clients" / f"{name}.secret"), behaviour],
                                  env, name)
        if not wait_for(work / "streaming", 60, publisher):
            raise RuntimeError("the stream did not start")
        started = time.monotonic()
        time.sleep(max(0.0, CUT_AT_S - (time.monotonic() - started)))
        lab.cut("C", True)
        time.sleep(CUT_FOR_S)
        lab.cut("C", False)
        results = {}
        for name, p in [("publisher", publisher)] + list(procs.items()):
            try:
                p.wait(timeout=STREAM_S + 60)
            except subprocess.TimeoutExpired:
                failures.append(f"{name} did not finish")
                continue
            lines = (work / f"{name}.out").read_text().strip().splitlines()
            if p.returncode != 0 or not lines:
                failures.append(f"{name} failed: {(work / f'{name}.err').read_text()[-3000:]}")
                continue
            results[name] = json.loads(lines[-1])
        failures += check(results)
        for name, r in results.items():
            print(name, json.dumps({k: v for k, v in r.items() if k != "gaps"})[:600])
            if r.get("gaps"):
                print("  gaps", r["gaps"][:5])
    except Exception as e:  # the lab itself failed
        failures.append(f"{type(e).__name__}: {e}")
    finally:
        lab.teardown()
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    if failures:
        print(f"(the lab's files are in {work})")
    return 1 if failures else 0


def check(results):
    f = []

    def expect(ok, text):
        if not ok:
            f.append(text)

    pub = results.get("publisher")
    if pub is None:
        return ["no result from the publisher"]
    sent = pub["sent"]
    expect(sent >= STREAM_S * RATE_HZ * 0.9, f"the emulator sent only {sent} sets")
    expect(pub["ring_sets"] == sent and pub["dropped"] == 0,
           f"the library's ring lost sets: {pub['ring_sets']} of {sent}, dropped {pub['dropped']}")
    for name in ("A", "B"):
        r = results.get(name)
        if r is None:
            continue
        expect(r.get("first_index") == 0 and r.get("last_index") == sent - 1
               and r["received_sets"] == sent and r["increasing"] and not r["gaps"],
               f"{name} did not receive every set in order: {json.dumps(r)[:500]}")
        expect(r.get("values_match") and r.get("channels") == CHANNELS,
               f"{name}'s values differ from the seeded source")
    b = results.get("B", {})
    off = b.get("clock_offset_ns")
    expect(off is not None and abs(off) <= OFFSET_LIMIT_NS,
           f"B's clock offset {off} ns (round trip {b.get('clock_round_trip_ns')}) is not within 0.5 ms")
    c = results.get("C")
    if c is not None:
        expect(c["gaps"] and c["missed_sets"] > 0, f"C reported no gap after the cut: {c['gaps']}")
        expect(c.get("increasing") and c.get("values_match") and c.get("span_accounted"),
               f"C reported sets as delivered that did not come: {json.dumps(c)[:500]}")
        expect(c.get("last_index") == sent - 1, f"C did not resume after the cut: {c.get('last_index')}")
    d = results.get("D")
    if d is not None:
        expect(d["missed_batches"] > 0, f"D, which stopped reading, lost nothing: {d['gaps']}")
        expect(d.get("increasing") and d.get("values_match") and d.get("span_accounted"),
               f"D reported sets as delivered that did not come: {json.dumps(d)[:500]}")
    for name in ("E", "F"):
        r = results.get(name)
        if r is not None:
            expect(r["messages"] == 0 and r["received_sets"] == 0,
                   f"{name} (a key that must not get in) received {r['messages']} messages")
    expect(pub["status"]["refusedClients"] >= 1, "the publisher refused no client")
    return f


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "publish":
        role_publish(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) >= 2 and sys.argv[1] == "subscribe":
        role_subscribe(*sys.argv[2:8])
    elif len(sys.argv) == 2:
        # A time-out's SIGTERM still takes the namespaces and links down.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        sys.exit(main_lab(sys.argv[1]))
    else:
        sys.exit(__doc__)
