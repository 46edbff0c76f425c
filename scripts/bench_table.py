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


def main():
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
        ("log:0/sense:0", "default log level", ">= 0.25 of memcpy bandwidth"),
        ("log:1/sense:0", "diagnostic log at info", ">= 1000 x real time"),
    ):
        b = find(runs, f"BM_ReceivePath/{args}")
        if b:
            per10s = b["real_time"]  # ms per 10 s of stream
            rows.append((f"receive path, 10 s of 256 ch at 1 kHz, {label}",
                         f"{fmt(per10s, 3)} ms ({fmt(b.get('realtime'))} x real time)",
                         "memcpy of the same chunks",
                         f"{fmt(b.get('memcpy_share'), 3)} of memcpy bandwidth", target))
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

    for log, label, target in (
        (0, "default log level", ">= 0.20 of memcpy bandwidth"),
        (1, "diagnostic log at info", ">= 1000 x real time"),
    ):
        b = find(runs, f"BM_SensePathThroughput/log:{log}")
        if b:
            lost = sum(b.get(k, 0) for k in ("dropped", "duplicated", "overrun"))
            rows.append((f"sense path to getNextSampleSet, 256 ch at 1 kHz, {label}",
                         f"{fmt(b.get('realtime_x'))} x real time",
                         "memcpy of the same chunks",
                         f"{fmt(b.get('ratio_to_memcpy'), 3)} of memcpy bandwidth",
                         target + ("" if not lost else f" ({lost:.0f} sets lost!)")))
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
    for prefix, label, base, key, target in (
        ("BM_SocketToReaderLatency", "stream message over TCP until a reader has it",
         "raw_p99_us", "ratio_p99_to_raw", ""),
        ("BM_RingToOtherProcessLatency", "ring record until a reader in another process has it",
         "pipe_p99_us", "ratio_p99_to_pipe", "p99 <= 20 us"),
    ):
        b = find(runs, prefix)
        if b:
            rows.append((label,
                         f"median {fmt(b.get('median_us'), 1)} us, p99 {fmt(b.get('p99_us'), 1)} us",
                         f"p99 {fmt(b.get(base), 1)} us", f"p99 {fmt(b.get(key))}", target))
    for streaming, label in ((0, "idle"), (1, "peer streaming 256 ch at 1 kHz")):
        b = find(runs, f"BM_EmergencyStopToDevice/streaming:{streaming}")
        if b:
            rows.append((f"emergency stop until the peer has it, {label}",
                         f"median {fmt(b.get('median_us'), 1)} us, p99 {fmt(b.get('p99_us'), 1)} us",
                         f"raw {fmt(b.get('raw_median_us'), 1)} / {fmt(b.get('raw_p99_us'), 1)} us",
                         f"p99 {fmt(b.get('p99_ratio'))}", "p99 <= 2 x raw and < 1 ms"))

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

    header = ("Figure", "Measured", "Baseline (same run)", "Ratio", "Target")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(5)]
    line = "| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |"
    print(line)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    return 0 if rows else 1


if __name__ == "__main__":
    sys.exit(main())
