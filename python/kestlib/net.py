"""The sample stream on other machines: subscribe to what a KestLib process
publishes over ZeroMQ (docs/network-stream.md), and publish from this one.

    from kestlib.net import Subscriber

    with Subscriber("tcp://10.0.0.5:5555") as sub:
        batch = sub.receive(timeout_s=1.0)      # a Batch, or None
        batch.values                            # numpy int16 (sets, channels)
        batch.index, batch.tics, batch.host_ns  # first set's index, widened tics, this host's clock
        sub.gaps                                # every gap seen, with its size

A stream that leaves its host needs CURVE keys (``kest keygen``): give the
server's public key (``server_key``: the key text, or a ``.public`` file) and
this client's secret key file (``client_secret``; the public key is read from
the ``.public`` file beside it).

Needs python3-zmq and numpy; the publishing side needs the library
(:class:`Publisher`).
"""

from __future__ import annotations

import collections
import ctypes
import dataclasses
import hashlib
import json
import os
import pathlib
import struct
import threading
import time
from typing import Deque, List, Optional

import numpy as np

try:
    import zmq
    from zmq.utils import z85
except ImportError:  # pragma: no cover - python3-zmq is a dependency
    zmq = z85 = None

TOPICS = ("samples", "events", "status", "clock", "meta")
MAGIC = b"KSTM"
FORMAT_VERSION = 1
COMMON = struct.Struct("<4sHHIIQqq")  # magic, version, kind, device id, header bytes, sequence, ns, ns
SAMPLES = struct.Struct("<QQIHHIi")  # first index, first tic, stream, channels, sets, rate, lost
SAMPLES_HEADER_BYTES = COMMON.size + SAMPLES.size
KINDS = {1: "samples", 2: "events", 3: "status", 4: "clock", 5: "meta"}
DEFAULT_PORT = 5555
TIME_REQUEST = b"TIME"
INFO_REQUEST = b"INFO"
# A subscriber that keeps reading and hears nothing for this long opens its
# socket again; calls further apart than PAUSE_S are a pause of the program.
SILENCE_BEFORE_REOPEN_S = 5.0
PAUSE_S = 1.0


class NetError(RuntimeError):
    """A stream that cannot be reached, decoded or authenticated."""


def _need_zmq():
    if zmq is None:
        raise NetError("python3-zmq is needed for the network stream (apt install python3-zmq)")


def monotonic_ns() -> int:
    """This host's clock as the stream's host times use it (CLOCK_MONOTONIC)."""
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


# ---- endpoints and keys ----


def normalise_endpoint(text: str) -> str:
    """"HOST", "HOST:PORT" or an endpoint: the tcp:// (or ipc://) endpoint."""
    if "://" in text:
        return text
    if text.startswith("[") and "]:" in text or text.count(":") == 1:
        return f"tcp://{text}"
    return f"tcp://{text}:{DEFAULT_PORT}"


def time_endpoint_for(endpoint: str) -> str:
    """The time service beside a publisher: tcp port + 1, or ipc path + ".time"."""
    transport, _, rest = endpoint.partition("://")
    if transport == "tcp":
        host, _, port = rest.rpartition(":")
        return f"tcp://{host}:{int(port) + 1}"
    return f"{endpoint}.time"


def keys_folder() -> pathlib.Path:
    """${KEST_CERT_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/kest/certs}/stream"""
    base = os.environ.get("KEST_CERT_DIR")
    if not base:
        config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
        base = os.path.join(config, "kest", "certs")
    return pathlib.Path(base) / "stream"


def _write_key(path: pathlib.Path, key: bytes, mode: int):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(key.decode("ascii") + "\n")
    os.chmod(path, mode)


def keygen(folder=None, client: Optional[str] = None, force: bool = False):
    """Makes a CURVE key pair: the server's (folder/server.secret and
    server.public) or a client's (folder/clients/NAME.secret and NAME.public).
    Secret files are 0600 in 0700 folders. Returns (public path, secret path);
    refuses to replace existing keys unless ``force``."""
    _need_zmq()
    folder = pathlib.Path(folder) if folder else keys_folder()
    if client is not None:
        if not client or "/" in client or client.startswith("."):
            raise NetError(f"'{client}' is not a key name (letters, digits, - and _)")
        folder, stem = folder / "clients", client
    else:
        stem = "server"
    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    os.chmod(folder, 0o700)
    public, secret = folder / f"{stem}.public", folder / f"{stem}.secret"
    if secret.exists() and not force:
        raise NetError(f"{secret} exists already (--force replaces it)")
    pub, sec = zmq.curve_keypair()
    _write_key(secret, sec, 0o600)
    _write_key(public, pub, 0o644)
    if client is None:
        (folder / "allowed").mkdir(mode=0o700, exist_ok=True)
    return public, secret


def read_key(value) -> bytes:
    """A Z85 key: the text itself, or the first line of a key file."""
    text = str(value)
    if len(text) != 40 or os.path.exists(text):
        text = pathlib.Path(text).read_text().split("\n", 1)[0].strip()
    if len(text) != 40:
        raise NetError(f"{value}: not a CURVE key (40 Z85 characters)")
    return text.encode("ascii")


def key_fingerprint(public_key) -> str:
    """The first 8 bytes of the SHA-256 of the 32-byte key, in hex: what the
    publisher's metadata and `kest streams` show."""
    _need_zmq()
    return hashlib.sha256(z85.decode(read_key(public_key))).hexdigest()[:16]


def _secure(socket, server_key, client_secret):
    if server_key is None:
        return
    if client_secret is None:
        raise NetError("a CURVE stream needs this client's secret key file (client_secret)")
    secret_path = pathlib.Path(client_secret)
    socket.curve_serverkey = read_key(server_key)
    socket.curve_secretkey = read_key(secret_path)
    socket.curve_publickey = read_key(secret_path.with_suffix(".public"))


# ---- decoding ----


@dataclasses.dataclass
class Batch:
    """The sample sets of one published batch.

    ``values``: int16 (sets, channels) in the device's digital units (see the
    metadata's ``unit``/``scale``); ``index``: the first set's index in its
    stream; ``tics``: uint64 widened device tics (ms); ``host_ns``: int64, when
    each set was taken, on this host's monotonic clock (the publisher's
    tic-to-host fit, moved by the measured clock offset between the hosts);
    ``publisher_ns``: the batch's arrival at the publisher's host (its clock);
    ``sequence``: the batch sequence; ``lost_sets``: sets missing between the
    previous batch this subscriber received and this one (0 for a stream's first)."""

    sequence: int
    stream: int
    index: int
    tics: np.ndarray
    values: np.ndarray
    rate_hz: int
    host_ns: np.ndarray
    publisher_ns: int
    lost_sets: int
    clock_synced: bool

    def __len__(self):
        return len(self.tics)


def decode_common(body: bytes):
    if len(body) < COMMON.size:
        raise NetError(f"a message of {len(body)} bytes is too short")
    magic, version, kind, device, header_bytes, seq, mono, real = COMMON.unpack_from(body)
    if magic != MAGIC or version != FORMAT_VERSION:
        raise NetError(f"not a KestLib stream message (magic {magic!r}, version {version})")
    if header_bytes < COMMON.size or header_bytes > len(body):
        raise NetError(f"bad header length {header_bytes}")
    return {
        "kind": KINDS.get(kind, str(kind)),
        "device_id": device,
        "header_bytes": header_bytes,
        "sequence": seq,
        "monotonic_ns": mono,
        "realtime_ns": real,
    }


def decode_samples(body: bytes):
    """(common header dict, samples header dict, values (sets, channels) int16)."""
    common = decode_common(body)
    if common["kind"] != "samples" or common["header_bytes"] < SAMPLES_HEADER_BYTES:
        raise NetError("not a samples message")
    index, tic, stream, channels, sets, rate, lost = SAMPLES.unpack_from(body, COMMON.size)
    start = common["header_bytes"]
    if len(body) != start + 2 * channels * sets:
        raise NetError(f"a samples message of {len(body)} bytes for {sets} x {channels} values")
    values = np.frombuffer(body, dtype="<i2", offset=start, count=channels * sets).reshape(
        sets, channels
    )
    head = {"index": index, "tic": tic, "stream": stream, "channels": channels, "sets": sets,
            "rate_hz": rate, "lost_sets": lost}
    return common, head, values


def decode_json(body: bytes):
    common = decode_common(body)
    return common, json.loads(body[common["header_bytes"]:].decode("utf-8"))


# ---- the time service ----


class TimeClient:
    """NTP-style probes of a publisher's time service: the offset of its
    monotonic clock from this host's (``offset_ns``: publisher minus here) with
    the round trip as the uncertainty, from the probe with the shortest round
    trip among the recent ones."""

    def __init__(self, endpoint, server_key=None, client_secret=None, context=None, timeout_ms=500):
        _need_zmq()
        self._context = context or zmq.Context.instance()
        self._endpoint = endpoint
        self._keys = (server_key, client_secret)
        self._timeout_ms = timeout_ms
        self._socket = None
        self.best: Deque = collections.deque(maxlen=4)  # (round trip, offset) per round

    def _open(self):
        s = self._context.socket(zmq.REQ)
        s.linger = 0
        s.rcvtimeo = self._timeout_ms
        s.sndtimeo = self._timeout_ms
        s.setsockopt(zmq.REQ_RELAXED, 1)
        s.setsockopt(zmq.REQ_CORRELATE, 1)
        _secure(s, *self._keys)
        s.connect(self._endpoint)
        self._socket = s

    def request(self, payload: bytes) -> Optional[bytes]:
        if self._socket is None:
            self._open()
        try:
            self._socket.send(payload)
            return self._socket.recv()
        except zmq.Again:
            return None

    def probe(self):
        """One probe: (round trip ns, offset ns), or None without an answer."""
        t0 = monotonic_ns()
        reply = self.request(TIME_REQUEST + struct.pack("<q", t0))
        t3 = monotonic_ns()
        if reply is None or len(reply) != 28 or reply[:4] != TIME_REQUEST:
            return None
        echoed, t1, t2 = struct.unpack_from("<qqq", reply, 4)
        if echoed != t0:
            return None
        return (t3 - t0) - (t2 - t1), ((t1 - t0) + (t2 - t3)) // 2

    def measure(self, probes=8):
        """A round of probes; keeps its best. Returns (offset, round trip) or None."""
        got = [p for p in (self.probe() for _ in range(probes)) if p is not None]
        if got:
            self.best.append(min(got))
        return self.offset()

    def offset(self):
        """(offset ns, round trip ns) of the best recent probe, or None."""
        if not self.best:
            return None
        rtt, off = min(self.best)
        return off, rtt

    def info(self) -> dict:
        """The publisher's stream metadata (with its key fingerprint)."""
        reply = self.request(INFO_REQUEST)
        if reply is None:
            raise NetError(f"no answer from {self._endpoint}")
        if reply[:4] != INFO_REQUEST:
            raise NetError(f"{self._endpoint}: {reply.decode('utf-8', 'replace')}")
        return json.loads(reply[4:].decode("utf-8"))

    def close(self):
        if self._socket is not None:
            self._socket.close(0)
            self._socket = None


def stream_info(endpoint, server_key=None, client_secret=None, timeout_ms=2000) -> dict:
    """What `kest streams` prints: the metadata from the time service beside
    ``endpoint`` (tcp://HOST:PORT, HOST:PORT or HOST)."""
    endpoint = normalise_endpoint(endpoint)
    client = TimeClient(time_endpoint_for(endpoint), server_key, client_secret, timeout_ms=timeout_ms)
    try:
        return client.info()
    finally:
        client.close()


# ---- subscribing ----


class Subscriber:
    """Receives a published stream: batches as numpy arrays (:class:`Batch`),
    with the metadata (``meta``), the last status and clock messages, the
    events in ``events`` (a deque of dicts, oldest first), and every gap.

    Gaps: the batch sequence shows batches this subscriber lost (its own
    high-water mark at the publisher, a cut link); the set index shows sets
    lost anywhere before (the device link, the publisher's queues). Each gap
    is appended to ``gaps`` as a dict (``after_sequence``, ``batches``,
    ``sets``); ``missed_batches`` and ``missed_sets`` add them up. Nothing
    that did not arrive is counted as received (``received_sets``).

    It reconnects by itself after a cut (see ``reopened``); the time service is probed every
    ``probe_interval_s`` on a thread of the subscriber's own. ``receive`` and
    the attributes belong to one thread.
    """

    def __init__(
        self,
        endpoint,
        time_endpoint=None,
        server_key=None,
        client_secret=None,
        topics=TOPICS,
        receive_hwm=0,
        probe_interval_s=2.0,
        probes=8,
        context=None,
    ):
        _need_zmq()
        self.endpoint = normalise_endpoint(endpoint)
        self.time_endpoint = time_endpoint or time_endpoint_for(self.endpoint)
        self._context = context or zmq.Context.instance()
        self._receive_hwm = receive_hwm
        self._keys = (server_key, client_secret)
        self._topics = tuple(topics)
        self._socket = None
        self._open()
        # Since when nothing came while the program kept reading; the
        # publisher sends its status every second.
        self._quiet_from = self._last_call = time.monotonic()
        self.reopened = 0  # times the socket was opened again after a silence
        self.meta: Optional[dict] = None
        self.status: Optional[dict] = None
        self.clock: Optional[dict] = None
        self.events: Deque[dict] = collections.deque(maxlen=10000)
        self.gaps: List[dict] = []
        self.missed_batches = 0
        self.missed_sets = 0
        self.received_batches = 0
        self.received_sets = 0
        self.restarts = 0
        self._last_sequence = None
        self._next_index = None
        self._stream = None
        self._offset = None  # (offset ns, round trip ns)
        self._offset_lock = threading.Lock()
        self._stop = threading.Event()
        self._time = TimeClient(self.time_endpoint, server_key, client_secret, self._context)
        self._prober = None
        if probe_interval_s and probe_interval_s > 0:
            self._prober = threading.Thread(
                target=self._probe_loop, args=(probe_interval_s, probes), daemon=True,
                name="kest-time-probe",
            )
            self._prober.start()

    # -- the remote clock --

    def _probe_loop(self, interval, probes):
        while not self._stop.is_set():
            try:
                found = self._time.measure(probes)
            except zmq.ZMQError:
                found = None
            if found is not None:
                with self._offset_lock:
                    self._offset = found
            self._stop.wait(interval)

    @property
    def clock_offset(self):
        """(offset ns, round trip ns): the publisher's monotonic clock minus
        this host's, and the round trip of the probe it came from (the
        uncertainty); None before a probe was answered."""
        with self._offset_lock:
            return self._offset

    def measure_clock(self, probes=16):
        """Probes now (on the calling thread) and returns :attr:`clock_offset`."""
        client = TimeClient(self.time_endpoint, *self._time._keys, context=self._context)
        try:
            found = client.measure(probes)
        finally:
            client.close()
        if found is not None:
            with self._offset_lock:
                if self._offset is None or found[1] <= self._offset[1]:
                    self._offset = found
        return self.clock_offset

    # -- receiving --

    def _open(self):
        # No ZeroMQ heartbeat on this side: a heartbeat time-out while the
        # program does not read (its queue full) makes libzmq 4.3 abort once
        # reading goes on (the reconnected engine gets the stalled one's
        # wake-up). A silent publisher is found by receive() instead.
        if self._socket is not None:
            self._socket.close(0)
        s = self._context.socket(zmq.SUB)
        s.linger = 0
        s.rcvhwm = self._receive_hwm
        s.setsockopt(zmq.RECONNECT_IVL, 200)
        s.setsockopt(zmq.RECONNECT_IVL_MAX, 1000)
        _secure(s, *self._keys)
        for t in self._topics:
            s.subscribe(t.encode())
        s.connect(self.endpoint)
        self._socket = s

    def receive(self, timeout_s: float = 1.0) -> Optional[Batch]:
        """The next batch, or None when none came within ``timeout_s``. Other
        messages that arrive meanwhile update ``meta``, ``status``, ``clock``
        and ``events``."""
        now = time.monotonic()
        if now - self._last_call > PAUSE_S:
            # The program paused: its queue is full, the publisher not silent.
            self._quiet_from = now
        deadline = now + max(0.0, timeout_s)
        while True:
            left = max(0.0, deadline - time.monotonic())
            if not self._socket.poll(int(left * 1000)):
                self._last_call = time.monotonic()
                if self._last_call - self._quiet_from >= SILENCE_BEFORE_REOPEN_S:
                    self._quiet_from = self._last_call
                    self.reopened += 1
                    self._open()
                return None
            self._quiet_from = time.monotonic()
            self._last_call = self._quiet_from
            frames = self._socket.recv_multipart()
            if len(frames) != 2:
                continue
            batch = self._handle(frames[0].decode("ascii", "replace"), frames[1])
            if batch is not None:
                return batch
            if time.monotonic() >= deadline:
                return None

    def _handle(self, topic, body):
        if topic == "samples":
            return self._batch(body)
        try:
            common, payload = decode_json(body)
        except (NetError, ValueError):
            return None
        payload["_header"] = common
        if topic == "meta":
            self.meta = payload
        elif topic == "status":
            self.status = payload
        elif topic == "clock":
            self.clock = payload
        elif topic == "events":
            self.events.append(payload)
        return None

    def _batch(self, body):
        common, head, values = decode_samples(body)
        seq = common["sequence"]
        if self._last_sequence is not None and seq <= self._last_sequence:
            # The publisher started again: its sequence begins anew.
            self.restarts += 1
            self._last_sequence = None
            self._next_index = None
        missed = 0 if self._last_sequence is None else seq - self._last_sequence - 1
        lost = 0
        if self._stream == head["stream"] and self._next_index is not None:
            lost = head["index"] - self._next_index
        if missed > 0 or lost > 0:
            self.gaps.append({"after_sequence": self._last_sequence, "batches": missed,
                              "sets": max(lost, 0), "at_index": head["index"]})
            self.missed_batches += missed
            self.missed_sets += max(lost, 0)
        self._last_sequence = seq
        self._stream = head["stream"]
        self._next_index = head["index"] + head["sets"]
        sets = head["sets"]
        tics = head["tic"] + np.arange(sets, dtype=np.uint64) * np.uint64(
            max(1, 1000 // max(1, head["rate_hz"]))
        )
        publisher = self._publisher_times(tics, common["monotonic_ns"], head["rate_hz"])
        offset = self.clock_offset
        host = publisher - (offset[0] if offset else 0)
        self.received_batches += 1
        self.received_sets += sets
        return Batch(
            sequence=seq,
            stream=head["stream"],
            index=head["index"],
            tics=tics,
            values=values,
            rate_hz=head["rate_hz"],
            host_ns=host,
            publisher_ns=common["monotonic_ns"],
            lost_sets=max(lost, 0),
            clock_synced=offset is not None,
        )

    def _publisher_times(self, tics, arrival_ns, rate_hz):
        """When each set was taken, on the publisher's clock: its tic-to-host
        fit when a clock message came, else the arrival less the sets' spacing."""
        c = self.clock
        if c and c.get("valid"):
            delta = (tics.astype(np.int64) - np.int64(c["tic"])).astype(np.float64)
            return np.int64(c["hostNs"]) + np.round(delta * c["nsPerTic"]).astype(np.int64)
        step = 1_000_000_000 // max(1, rate_hz)
        n = len(tics)
        return arrival_ns - (n - 1 - np.arange(n, dtype=np.int64)) * step

    def close(self):
        self._stop.set()
        if self._prober is not None:
            self._prober.join(timeout=5)
        self._time.close()
        self._socket.close(0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---- publishing from this process ----


class _PublishStatus(ctypes.Structure):
    _fields_ = [
        ("publishing", ctypes.c_int),
        ("curve", ctypes.c_int),
        ("batchesPublished", ctypes.c_ulonglong),
        ("setsPublished", ctypes.c_ulonglong),
        ("eventsPublished", ctypes.c_ulonglong),
        ("fanOutDroppedBatches", ctypes.c_ulonglong),
        ("queueDroppedBatches", ctypes.c_ulonglong),
        ("subscribeRequests", ctypes.c_ulonglong),
        ("refusedClients", ctypes.c_ulonglong),
    ]


class Publisher:
    """This process's library publishing its stream (kest_publish_start):
    ``Publisher("tcp://127.0.0.1:5555")`` starts it (None: the configured
    endpoint, else tcp://127.0.0.1:5555), ``marker(text)`` puts a marker into
    the stream, ``status()``
    gives the counts, ``stop()`` ends it. Any thread."""

    def __init__(self, endpoint: Optional[str] = None):
        from . import _library

        self._lib = _library.load()
        self._lib.checked("kest_publish_start", _library.text_in(endpoint) if endpoint else None)

    def marker(self, text: str, code: int = 0):
        from . import _library

        self._lib.checked("kest_marker", _library.text_in(text), int(code))

    def status(self) -> dict:
        s = _PublishStatus()
        self._lib.checked("kest_publish_status", ctypes.byref(s))
        return {name: getattr(s, name) for name, _ in _PublishStatus._fields_}

    def host_time_for_tic(self, tic: int) -> int:
        """The host's monotonic clock (ns) at a device tic (kest_host_time_for_tic)."""
        out = ctypes.c_longlong()
        self._lib.checked("kest_host_time_for_tic", ctypes.c_uint(tic & 0xFFFFFFFF), ctypes.byref(out))
        return out.value

    def stop(self):
        self._lib.checked("kest_publish_stop")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
