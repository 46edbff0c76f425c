"""The network stream from the package's side: keys made by kest keygen, and a
library process publishing with CURVE on loopback to a Subscriber, to
`kest stream --from`, to `kest streams` and to the C subscriber of examples/,
values checked against the emulator's seeded source."""

import json
import os
import shutil
import stat
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import EMULATOR, run_kest, seeded_block

zmq = pytest.importorskip("zmq")
from kestlib import net  # noqa: E402

SEED = 4711


def free_port_pair():
    """A loopback port free now whose next port is free too (the time service's)."""
    import socket

    for _ in range(100):
        with socket.socket() as a, socket.socket() as b:
            a.bind(("127.0.0.1", 0))
            port = a.getsockname()[1]
            try:
                b.bind(("127.0.0.1", port + 1))
            except OSError:
                continue
            return port
    raise RuntimeError("no two free ports side by side")


def test_keygen_makes_owner_only_keys_and_keeps_existing_ones(tmp_path):
    folder = tmp_path / "stream"
    public, secret = net.keygen(folder)
    assert (public, secret) == (folder / "server.public", folder / "server.secret")
    assert stat.S_IMODE(os.stat(secret).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert (folder / "allowed").is_dir()
    assert len(net.read_key(public)) == 40
    assert len(net.key_fingerprint(public)) == 16
    with pytest.raises(net.NetError, match="exists already"):
        net.keygen(folder)
    client_public, client_secret = net.keygen(folder, client="lab2")
    assert client_secret == folder / "clients" / "lab2.secret"
    assert stat.S_IMODE(os.stat(client_secret).st_mode) == 0o600
    # The public key belongs to the secret one.
    assert zmq.curve_public(net.read_key(client_secret)) == net.read_key(client_public)


PUBLISHER = """
import time
from kestlib.net import Publisher
from kestlib import RingReader
control, work, endpoint = {control!r}, {work!r}, {endpoint!r}
emulator, session = emulator_session({seed}, control)
with emulator, session as s:
    pub = Publisher(endpoint)
    s.configure(None)
    s.sense.configure(samples_per_packet=4, rate_hz=1000)
    end = time.monotonic() + 30
    while not os.path.exists(os.path.join(work, "go")) and time.monotonic() < end:
        time.sleep(0.05)
    s.sense.start()
    end = time.monotonic() + 6
    while time.monotonic() < end:
        s.sense.read(500, 4, timeout_ms=200)
    pub.marker("end of trial")
    last = s.sense.read(1, 4, timeout_ms=1000)
    s.sense.stop()
    tic = int(last.tics[-1])
    time.sleep(1.2)  # the ring's clock fit is written once a second
    ring = RingReader(name=kestlib.ring_name())
    mapped = ring.host_ns_for_tic(tic)
    status = pub.status()
    print(json.dumps({{"status": status, "library_ns": pub.host_time_for_tic(tic),
                      "ring_ns": mapped, "fit": ring.clock_fit()}}))
"""


def test_a_curve_stream_reaches_a_subscriber_and_kest_stream_from(env, tmp_path):
    keys = tmp_path / "certs" / "stream"  # the library's keys folder under KEST_CERT_DIR
    server_public, _ = net.keygen(keys)
    client_public, client_secret = net.keygen(tmp_path / "client", client="me")
    shutil.copy(client_public, keys / "allowed" / "me.public")
    port = free_port_pair()
    endpoint = f"tcp://127.0.0.1:{port}"
    code = "import json, os, sys\nimport kestlib\n" + textwrap.dedent(EMULATOR) + PUBLISHER.format(
        control=str(tmp_path / "sim.sock"), work=str(tmp_path), endpoint=endpoint, seed=SEED
    )
    publisher = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
    try:
        sub = None
        end = time.monotonic() + 30
        while time.monotonic() < end and publisher.poll() is None:
            sub = net.Subscriber(endpoint, server_key=server_public, client_secret=client_secret)
            for _ in range(10):
                sub.receive(0.1)
            if sub.meta is not None:
                break
            sub.close()
            sub = None
        assert sub is not None, publisher.communicate(timeout=30)
        assert sub.meta["curve"] is True
        assert sub.meta["keyFingerprint"] == net.key_fingerprint(server_public)
        info = run_kest(["streams", f"127.0.0.1:{port}", "--server-key", str(server_public),
                         "--client-key", str(client_secret)], env)
        assert info.returncode == 0, info.stderr
        assert net.key_fingerprint(server_public) in info.stdout
        assert "256 channels" in info.stdout
        remote = subprocess.Popen(
            [sys.executable, "-m", "kestlib", "stream", "--from", endpoint, "--seconds", "2",
             "--channels", "4", "--out", str(tmp_path / "remote.npy"), "--server-key",
             str(server_public), "--client-key", str(client_secret)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        example = os.environ.get("KEST_STREAM_SUBSCRIBER_EXAMPLE")  # examples/stream-subscriber
        in_c = example and subprocess.Popen(
            [example, endpoint, "--batches", "50", "--server-key", str(server_public),
             "--client-key", str(client_secret)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)
        time.sleep(1.0)  # their subscriptions are through before the stream begins
        (tmp_path / "go").write_text("")
        index, tics, values = [], [], []
        end = time.monotonic() + 30
        while time.monotonic() < end and not any(
            e.get("event") == "streamStopped" for e in sub.events
        ):
            b = sub.receive(0.2)
            if b is not None:
                index.append(np.arange(b.index, b.index + len(b)))
                tics.append(b.tics)
                values.append(b.values[:, :4])
        out, err = publisher.communicate(timeout=30)
        assert publisher.returncode == 0, err
        result = json.loads(out.strip().splitlines()[-1])
        r_out, r_err = remote.communicate(timeout=30)
        assert remote.returncode == 0, r_out + r_err
        if in_c:
            c_out, c_err = in_c.communicate(timeout=30)
            assert in_c.returncode == 0, c_out + c_err
            assert "batch 0: sets 0 to " in c_out and "256 channels at 1000 Hz" in c_out
            assert "received 50 batches" in c_out and "0 gaps" in c_out, c_out
    finally:
        if publisher.poll() is None:
            publisher.kill()
        if sub is not None:
            sub.close()
    index, tics, values = np.concatenate(index), np.concatenate(tics), np.concatenate(values)
    assert index[0] == 0 and np.array_equal(index, np.arange(len(index)))
    assert sub.gaps == [] and sub.received_sets == len(index) == result["status"]["setsPublished"]
    assert np.array_equal(values[::7], np.array(seeded_block(SEED, 4, tics[::7])))
    assert [e["text"] for e in sub.events if e.get("event") == "marker"] == ["end of trial"]
    # The ring's header carries the library's own fit.
    assert result["fit"]["points"] >= 2
    assert abs(result["ring_ns"] - result["library_ns"]) < 1_000_000
    remote_sets = np.load(tmp_path / "remote.npy")
    assert len(remote_sets) == 2000
    check = remote_sets[::50]
    assert np.array_equal(np.column_stack([check[f"ch{i + 1}"] for i in range(4)]),
                          np.array(seeded_block(SEED, 4, check["tic"])))
