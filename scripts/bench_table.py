#!/usr/bin/env python3
"""Prints one table of the benchmark figures and their ratios to the baselines
measured in the same run, from the JSON files Google Benchmark wrote
(scripts/bench.sh passes them; docs in bench/*.cpp)."""

import json
import sys


def load(paths):
    runs = {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") == "iteration" and "error_occurred" not in b:
                runs[b["name"]] = b
    return runs


def find(runs, prefix):
    for name, b in runs.items():
        if name.startswith(prefix):
            return b
    return None


def fmt(v, digits=2):
    if v is None:
        return "-"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    return f"{v:.{digits}f}"


# The figures the summary over several runs gives (when a benchmark has them).
SUMMARY_COUNTERS = (
    "ns_per_set", "ns_per_set_p99", "cpu_ns_per_set", "ring_share", "ring_share_p99", "hot_share",
    "memcpy_share", "memcpy_share_p99", "ring_copy_share", "realtime",
    "median_us", "p99_us", "ratio_median_to_raw", "ratio_p99_to_raw", "ratio_p99_to_pipe",
    "median_ratio", "p99_ratio", "ratio", "ratio_p99",
    "median_ns_0", "median_ns_1", "median_ns_4", "ratio_median_1", "ratio_median_4", "ratio_p99_4",
    "median_ns_base", "median_ns_rec", "ratio_median",
    "plain_median_ns", "network_median_ns", "added_share", "ours_x_realtime",
)


def summary(dirs):
    """Minimum, median and maximum of the main figures over the runs in `dirs`."""
    import glob
    import statistics
    per_run = [load(sorted(glob.glob(f"{d}/*.json"))) for d in dirs]
    names = []
    for runs in per_run:
        names += [n for n in runs if n not in names]
    print(f"Over {len(per_run)} runs: min / median / max")
    print()
    print("| Benchmark | Figure | Min | Median | Max |")
    print("|---|---|---|---|---|")
    for name in names:
        for key in SUMMARY_COUNTERS:
            values = [r[name][key] for r in per_run if name in r and key in r[name]]
            if values:
                print(f"| {name} | {key} | {fmt(min(values))} | "
                      f"{fmt(statistics.median(values))} | {fmt(max(values))} |")
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--summary":
        return summary(sys.argv[2:])
    runs = load(sys.argv[1:])
    rows = []  # figure, value, baseline, ratio, target

    b = find(runs, "BM_CodecVersusMemcpy")
    if b:
        rows.append(("codec: encode + decode of a stimulation exchange",
                     f"{fmt(b['real_time'], 3)} {b.get('time_unit', 'us')}", "memcpy of the bytes",
                     fmt(b.get("ratio_to_memcpy")) + " x memcpy time", ""))
    b = find(runs, "BM_SendRequestToLink")
    if b:
        rows.append(("queue to link: sendRequest until the bytes reach the link",
                     f"median {fmt(b.get('median_us'))} us, p99 {fmt(b.get('p99_us'))} us", "",
                     "", "median < 50 us"))
    for args, label, target in (
        ("log:0/sense:1", "default log level", ">= 0.25 of memcpy bandwidth"),
        ("log:1/sense:1", "diagnostic log at info", ">= 1000 x real time"),
        ("log:0/sense:0", "framing only, default log level", ""),
        ("log:1/sense:0", "framing only, diagnostic log at info", ""),
    ):
        b = find(runs, f"BM_ReceivePath/{args}")
        if b:
            per10s = b["real_time"]  # ms per 10 s of stream
            rows.append((f"receive path, 10 s of 256 ch at 1 kHz, {label}",
                         f"{fmt(per10s, 3)} ms ({fmt(b.get('realtime'))} x real time, "
                         f"p99 {fmt(b.get('realtime_p99'))} x)",
                         "memcpy of the same chunks (hot / ring-sized destination)",
                         f"median {fmt(b.get('memcpy_share'), 3)} / {fmt(b.get('ring_copy_share'), 3)}, "
                         f"p99 {fmt(b.get('memcpy_share_p99'), 3)} / {fmt(b.get('ring_copy_share_p99'), 3)}"
                         " of the copies' speed", target, f"cpu {b.get('cpu', 0):.0f}"))
    b = find(runs, "BM_Splitter")
    if b:
        rows.append(("splitter alone, same bytes", f"{fmt(b['real_time'], 3)} ms",
                     "memcpy of the same chunks",
                     f"{fmt(b.get('memcpy_share'))} x memcpy bandwidth", ""))
    for usb in (0, 1):
        for direct in (0, 1):
            for paced in (0, 1):
                b = find(runs, f"BM_RoundTrip/usb:{usb}/direct:{direct}/paced:{paced}")
                if not b:
                    continue
                link = "virtual USB" if usb else "TCP"
                mode = "direct" if direct else "queued"
                pace = "paced 3 ms" if paced else "back to back"
                rows.append((f"round trip, {link}, {mode}, {pace}",
                             f"median {fmt(b.get('median_us'), 1)} us, p99 {fmt(b.get('p99_us'), 1)} us",
                             f"raw {fmt(b.get('raw_median_us'), 1)} / {fmt(b.get('raw_p99_us'), 1)} us",
                             f"{fmt(b.get('ratio'))} (p99 {fmt(b.get('ratio_p99'))})",
                             "median ratio <= 2"))

    for ch in (256, 8):
        base256 = find(runs, "BM_SensePath/ch:256/log:0/apart:0")
        for log in (0, 1):
            for apart in (0, 1):
                b = find(runs, f"BM_SensePath/ch:{ch}/log:{log}/apart:{apart}")
                if not b:
                    continue
                lost = sum(b.get(k, 0) for k in ("dropped", "duplicated", "overrun"))
                if ch == 256 and log == 0:
                    target = "<= 35 ns/set (cores sharing a cache), >= 0.5 of the ring-sized copy"
                elif ch == 8 and log == 0 and base256:
                    target = f"< half of 256 ch ({fmt(base256.get('ns_per_set', 0) / 2, 1)} ns)"
                else:
                    target = ""
                logLabel = "default log level" if log == 0 else \
                    f"info log after a transaction ({fmt(b.get('log_lines'), 0)} lines)"
                rows.append((f"sense path, receive thread per set, {ch} ch at 1 kHz, {logLabel}",
                             f"median {fmt(b.get('ns_per_set'), 1)} ns, p99 {fmt(b.get('ns_per_set_p99'), 1)} ns "
                             f"(cpu {fmt(b.get('cpu_ns_per_set'), 1)}; until read {fmt(b.get('until_read_ns_per_set'), 1)})",
                             f"copy of the same sets: ring-sized {fmt(b.get('ring_copy_ns'), 1)} ns, "
                             f"hot {fmt(b.get('hot_copy_ns'), 1)} ns",
                             f"ring-sized median {fmt(b.get('ring_share'), 2)}, p99 {fmt(b.get('ring_share_p99'), 2)}; "
                             f"hot {fmt(b.get('hot_share'), 2)} / {fmt(b.get('hot_share_p99'), 2)}",
                             target + ("" if not lost else f" ({lost:.0f} sets lost!)"),
                             b.get("label", "") + ("" if b.get("placement_kept", 1) else " (moved!)")))
    for paced, label in ((1, "paced as the device sends"), (0, "back to back")):
        b = find(runs, f"BM_FanOutReceiveCost/paced:{paced}")
        if b:
            lost = sum(b.get(f"{k}_{n}", 0)
                       for k in ("dropped", "missing", "disordered", "extra_batches")
                       for n in (0, 1, 4))
            rows.append((f"sample fan-out, receive thread per set, 256 ch at 1 kHz, {label}",
                         f"median 1 / 4 consumers {fmt(b.get('median_ns_1'), 1)} / "
                         f"{fmt(b.get('median_ns_4'), 1)} ns, p99 {fmt(b.get('p99_ns_1'), 1)} / "
                         f"{fmt(b.get('p99_ns_4'), 1)} ns",
                         f"no consumer: median {fmt(b.get('median_ns_0'), 1)} ns, "
                         f"p99 {fmt(b.get('p99_ns_0'), 1)} ns",
                         f"4: {fmt(b.get('ratio_median_4'))} (p99 {fmt(b.get('ratio_p99_4'))}), "
                         f"1: {fmt(b.get('ratio_median_1'))}",
                         "4 consumers <= 1.10 x none" + ("" if not lost else f" ({lost:.0f} sets lost!)")))
    b = find(runs, "BM_RecordingReceiveCost")
    if b:
        rows.append(("EDF+ recording, receive thread per set, 256 ch at 1 kHz, paced",
                     f"median {fmt(b.get('median_ns_rec'), 1)} ns, p99 {fmt(b.get('p99_ns_rec'), 1)} ns "
                     f"(a counting consumer: {fmt(b.get('median_ns_count'), 1)} ns)",
                     f"no consumer: median {fmt(b.get('median_ns_base'), 1)} ns, "
                     f"p99 {fmt(b.get('p99_ns_base'), 1)} ns",
                     f"{fmt(b.get('ratio_median'))} (p99 {fmt(b.get('ratio_p99'))}); "
                     f"{fmt(b.get('ratio_median_to_count'))} x counting",
                     "<= 1.05 x none" + ("" if not b.get("filled") else " (sets filled!)")))
    b = find(runs, "BM_RecordingWriteRate")
    if b:
        rows.append(("EDF+ recorder write rate, 256 ch, fed back to back",
                     f"{fmt(b.get('sets_per_s'))} sets/s, {fmt(b.get('MB_per_s'), 1)} MB/s", "",
                     f"{fmt((b.get('sets_per_s') or 0) / 1000, 0)} x the device's 1000 sets/s", ""))
    b = find(runs, "BM_SocketToReaderLatency")
    if b:
        rows.append((f"stream message ({fmt(b.get('message_bytes'), 0)} bytes) over TCP until a reader has it",
                     f"median {fmt(b.get('median_us'), 1)} us, p99 {fmt(b.get('p99_us'), 1)} us",
                     f"raw, same bytes, interleaved: {fmt(b.get('raw_median_us'), 1)} / "
                     f"{fmt(b.get('raw_p99_us'), 1)} us",
                     f"median {fmt(b.get('ratio_median_to_raw'))}, p99 {fmt(b.get('ratio_p99_to_raw'))}", ""))
    for low, placement in ((0, 0), (0, 1), (1, 0), (1, 1)):
        b = find(runs, f"BM_RingRecordToReaderInAnotherProcess/{low}/{placement}")
        if b:
            rows.append((f"ring record until a reader in another process has it, 1 kHz, {b.get('label', '')}",
                         f"median {fmt(b.get('ring_median_us'), 1)} us, p99 {fmt(b.get('ring_p99_us'), 1)} us"
                         f" (reader {fmt(b.get('ring_reader_cpu_pct'), 1)} % of a core)",
                         f"pipe, same payload, interleaved: {fmt(b.get('pipe_median_us'), 1)} / "
                         f"{fmt(b.get('pipe_p99_us'), 1)} us",
                         f"p99 {fmt(b.get('ratio_p99_to_pipe'))} x pipe",
                         "p99 <= 20 us at <= 5 % of a core" if low else "p99 <= 1.2 x pipe",
                         f"producer cpu {b.get('cpu_producer', 0):.0f}, reader {b.get('cpu_ring_reader', 0):.0f}"))
    for streaming, label in ((0, "idle"), (1, "peer streaming 256 ch at 1 kHz")):
        b = find(runs, f"BM_EmergencyStopToDevice/streaming:{streaming}")
        if b:
            rows.append((f"emergency stop until the peer has it, {label}",
                         f"median {fmt(b.get('median_us'), 1)} us, p99 {fmt(b.get('p99_us'), 1)} us",
                         f"raw {fmt(b.get('raw_median_us'), 1)} / {fmt(b.get('raw_p99_us'), 1)} us",
                         f"median {fmt(b.get('median_ratio'))}, p99 {fmt(b.get('p99_ratio'))} "
                         f"({fmt(b.get('arrived'), 0)} samples)", "p99 <= 2 x raw and < 1 ms",
                         f"cpu {b.get('cpu', 0):.0f}, threads not pinned"))

    for n in (1, 4):
        b = find(runs, f"BM_PublishThroughput/subscribers:{n}")
        if b:
            rows.append((f"network stream: publish throughput, 256 ch, {n} subscriber{'s' if n > 1 else ''}",
                         f"{fmt(b.get('ours_x_realtime'))} x real time",
                         f"raw PUB/SUB {fmt(b.get('raw_x_realtime'))} x real time",
                         f"{fmt(b.get('ratio'))} of raw", ">= 0.8 of raw"))
    for curve in (0, 1):
        b = find(runs, f"BM_PublishLatency/curve:{curve}")
        if b:
            rows.append((f"network stream: arrival to subscriber, 1 kHz paced, {'CURVE' if curve else 'no CURVE'}",
                         f"median {fmt(b.get('median_us'), 1)} us, p99 {fmt(b.get('p99_us'), 1)} us",
                         f"raw {fmt(b.get('raw_median_us'), 1)} / {fmt(b.get('raw_p99_us'), 1)} us",
                         f"p99 {fmt(b.get('p99_ratio'))}", "p99 <= 1.5 x raw and < 1 ms"))
    b = find(runs, "BM_ReceiveThreadCost")
    if b:
        rows.append(("network stream: receive thread per set with clock tracker and publisher",
                     f"median {fmt(b.get('network_median_ns'), 1)} ns, p99 {fmt(b.get('network_p99_ns'), 1)} ns",
                     f"none: median {fmt(b.get('plain_median_ns'), 1)} ns, p99 {fmt(b.get('plain_p99_ns'), 1)} ns",
                     f"+{fmt(100 * (b.get('added_share') or 0), 0)} % of the sample path",
                     "< 5 % of the sample path"))

    header = ("Figure", "Measured", "Baseline (same run)", "Ratio", "Target", "Where")
    rows = [tuple(r) + ("",) * (len(header) - len(r)) for r in rows]
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = "| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |"
    print(line)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    return 0 if rows else 1


if __name__ == "__main__":
    sys.exit(main())
