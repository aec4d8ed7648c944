#!/usr/bin/env python3
"""Runs the benchmark programs and prints their figures as Markdown tables, each beside its
baseline from the same run, with the ratio.

    python3 bench/report.py --bin build/bench/bin [--repetitions 5] [--min-time 0.5]

Every timed benchmark runs --repetitions times, interleaved at random with the others of its
program, and the median is shown. The heap counts are exact and run once.
"""

import argparse
import json
import os
import platform
import subprocess
import sys


def run(binary, extra, cpus=None):
    command = [binary, "--benchmark_format=json"] + extra
    if cpus:
        command = ["taskset", "-c", cpus] + command
    result = subprocess.run(command, check=False, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        raise SystemExit(f"{os.path.basename(binary)} failed with exit code {result.returncode}")
    return json.loads(result.stdout)


def medians(data):
    """Benchmark name -> the median aggregate (or the single run when there is no aggregate)."""
    out = {}
    for entry in data["benchmarks"]:
        name = plain_name(entry["run_name"])
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                out[name] = entry
        else:
            out.setdefault(name, entry)
    return out


def plain_name(name):
    """The name as registered, without the suffixes Google Benchmark adds."""
    for suffix in ("/real_time", "/iterations:1000"):
        name = name.replace(suffix, "")
    return name


def spread(data):
    """Benchmark name -> coefficient of variation of its real time, when repeated."""
    out = {}
    for entry in data["benchmarks"]:
        if entry.get("aggregate_name") == "cv":
            out[plain_name(entry["run_name"])] = entry["real_time"]
    return out


def ns(entry):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
    return entry["real_time"] * scale


def fmt_ns(value):
    size = abs(value)
    if size >= 1e6:
        return f"{value / 1e6:.2f} ms"
    if size >= 1e3:
        return f"{value / 1e3:.2f} µs"
    return f"{value:.1f} ns"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))}), {model}, " \
           f"Linux {platform.release()}"


def send_section(figures, cvs):
    base = ns(figures["send/baseline"])
    trace = ns(figures["send/host_xtr_comm"])
    rows = [["direct `cmsend` through `CmSendProc` (baseline)", fmt_ns(base), "1.00", "", ""]]
    for area, label in (("null", "null"), ("set", "set")):
        name = f"send/module/area:{area}"
        module = ns(figures[name])
        rows.append([f"`cciLu62Send`, `ThreadArea` {label}", fmt_ns(module),
                     f"{module / base:.2f}", fmt_ns(module - base),
                     fmt_ns(module - base - trace)])
    rows.append(["host `xtr_comm` alone (stand-in, trace off)", fmt_ns(trace), "", "", ""])
    return "### 1. Send overhead (no-op provider)\n\n" + table(
        ["call", "time per call", "ratio to baseline", "added", "added less `xtr_comm`"],
        rows) + "\n\n" + note_cv(cvs, [k for k in figures if k.startswith("send/")])


def receive_rows(figures, pieces_list):
    rows = []
    for pieces in pieces_list:
        base = ns(figures[f"receive/baseline/pieces:{pieces}"])
        module = ns(figures[f"receive/module/pieces:{pieces}"])
        added = module - base
        rows.append([pieces, fmt_ns(base), fmt_ns(module), f"{module / base:.3f}", fmt_ns(added),
                     fmt_ns(added / pieces), fmt_ns(module / pieces)])
    return rows


def fit_line(points):
    """Least-squares a + b x through (x, y) points."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    b = sum((x - mx) * (y - my) for x, y in points) / sum((x - mx) ** 2 for x, _ in points)
    return my - b * mx, b


def growth_fit(figures):
    pieces = (1, 4, 64, 4096)
    lines = []
    slopes = {}
    for label, kind in (("`cciLu62Receive` + `ccxFreeMem`", "module"), ("baseline", "baseline")):
        points = [(p, ns(figures[f"receive/{kind}/pieces:{p}"])) for p in pieces]
        a, b = fit_line(points)
        slopes[kind] = b
        worst = max(abs(y - (a + b * x)) / y for x, y in points)
        lines.append(f"- {label}: {fmt_ns(a)} + {b:.1f} ns × pieces (no point further than "
                     f"{worst * 100:.1f}% from the line)")
    trace = ns(figures["receive/host_xtr_comm"])
    lines.append(f"- what the module adds per piece (difference of the slopes): "
                 f"{slopes['module'] - slopes['baseline']:.1f} ns, of which the host's "
                 f"`xtr_comm` is {trace:.1f} ns")
    return "Straight lines through the four points (least squares):\n\n" + "\n".join(lines) + "\n"


RECEIVE_HEADER = ["pieces", "baseline: `ccxAllocMem`, `cmrcv` × pieces, `ccxFreeMem`",
                  "`cciLu62Receive` + `ccxFreeMem`", "ratio", "added", "added per piece",
                  "total per piece"]


def receive_section(figures, cvs):
    trace = ns(figures["receive/host_xtr_comm"])
    text = "### 2. Receive overhead (memory-copy provider, 32762-byte segment)\n\n"
    text += table(RECEIVE_HEADER, receive_rows(figures, (1, 4))) + "\n\n"
    text += f"Host `xtr_comm` alone (stand-in, trace off), once per piece: {fmt_ns(trace)}.\n\n"
    text += "### 5. Receive cost against the number of pieces\n\n"
    text += table(RECEIVE_HEADER, receive_rows(figures, (1, 4, 64, 4096))) + "\n\n"
    text += growth_fit(figures) + "\n"
    text += note_cv(cvs, [k for k in figures if k.startswith("receive/")])
    return text


def heap_section(figures):
    rows = []
    for name, entry in sorted(figures.items()):
        rows.append([f"`{name}`",
                     f"{entry['heap_allocs']:.3f}", f"{entry['heap_frees']:.3f}",
                     f"{entry['ccx_allocs']:.3f}", f"{entry['ccx_bytes']:.0f}",
                     f"{entry['host_heap_allocs']:.3f}"])
    return "### 3. Heap use, per call (1000 calls each)\n\n" + table(
        ["benchmark", "heap allocations outside the host", "frees outside the host",
         "`ccxAllocMem` calls", "`ccxAllocMem` bytes", "allocations inside host services"],
        rows) + "\n"


def tcpip_section(figures, cvs):
    sizes = (256, 4096, 32762)
    rows = []
    for size in sizes:
        tcp = figures[f"tcpip/ping/tcp/bytes:{size}"]
        module = figures[f"tcpip/ping/module/bytes:{size}"]
        rows.append([size, f"{tcp['items_per_second']:,.0f}", f"{module['items_per_second']:,.0f}",
                     f"{module['items_per_second'] / tcp['items_per_second']:.2f}",
                     fmt_ns(ns(tcp)), fmt_ns(ns(module)), fmt_ns(ns(module) - ns(tcp))])
    text = "### 4a. Ping: round trips per second\n\n" + table(
        ["segment bytes", "plain TCP", "module + TCP/IP provider", "ratio (module ÷ TCP)",
         "TCP round trip", "module round trip", "added"], rows) + "\n\n"
    rows = []
    for size in sizes:
        tcp = figures[f"tcpip/stream/tcp/bytes:{size}"]
        batched = figures[f"tcpip/stream/tcp_batched/bytes:{size}"]
        module = figures[f"tcpip/stream/module/bytes:{size}"]
        mb = lambda entry: entry["bytes_per_second"] / 1e6
        rows.append([size, f"{mb(tcp):,.0f}", f"{mb(batched):,.0f}", f"{mb(module):,.0f}",
                     f"{mb(module) / mb(tcp):.2f}", f"{mb(module) / mb(batched):.2f}",
                     f"{module['segments']:,.0f}"])
    text += "### 4b. Stream: throughput in MB/s (10^6 bytes), batches of about 1 MiB\n\n" + table(
        ["segment bytes", "plain TCP, one send() per segment",
         "plain TCP, segments gathered into 64 KiB writes", "module + TCP/IP provider",
         "ratio to TCP per segment", "ratio to TCP gathered", "module segments/s"],
        rows) + "\n\n"
    text += note_cv(cvs, [k for k in figures if k.startswith("tcpip/")])
    return text


def note_cv(cvs, names):
    values = [cvs[n] for n in names if n in cvs]
    if not values:
        return ""
    return (f"Spread over the repetitions (coefficient of variation of the time): "
            f"{min(values) * 100:.1f}% to {max(values) * 100:.1f}%.\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the folder of the benchmark programs")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--min-time", type=float, default=0.5,
                        help="seconds per repetition of each benchmark")
    parser.add_argument("--cpus", help="pin the programs with taskset: the one-process "
                        "benchmarks to the first CPU of this list, the two processes of the "
                        "end-to-end figures to the whole list (for example 2,3)")
    args = parser.parse_args()
    first_cpu = args.cpus.split(",")[0] if args.cpus else None

    timed = [f"--benchmark_repetitions={args.repetitions}",
             "--benchmark_report_aggregates_only=true",
             "--benchmark_enable_random_interleaving=true",
             f"--benchmark_min_time={args.min_time}"]
    binary = lambda name: os.path.join(args.bin, name)

    print(f"Machine: {machine()}." + (f" Pinned to CPUs {args.cpus}." if args.cpus else "") + "\n")
    send = run(binary("bench_send"), timed, first_cpu)
    print(send_section(medians(send), spread(send)))
    receive = run(binary("bench_receive"), timed, first_cpu)
    print(receive_section(medians(receive), spread(receive)))
    print(heap_section(medians(run(binary("bench_heap"), [], first_cpu))))
    if os.path.exists(binary("bench_tcpip")):
        figures = run(binary("bench_tcpip"), timed, args.cpus)
        print(tcpip_section(medians(figures), spread(figures)))
    else:
        print("### 4. End to end\n\nbench_tcpip was not built (no TCP/IP provider).\n")


if __name__ == "__main__":
    main()
