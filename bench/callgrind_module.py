#!/usr/bin/env python3
"""What a send and a receive piece add to the bare CPI-C call, in instructions, by callgrind.

Runs each benchmark loop of bench_send and bench_receive under callgrind, collecting only inside
the loop's function (--toggle-collect), and divides by the iterations (the calls of the entry
point, or of the baseline's own call). The module's loops are compared with the baselines, which
make the same provider calls directly: the difference is what the module adds, the host's data
trace included. The module's own instructions leave out those of the provider and the host
services it calls; the C library's __errno_location counts as the module's.

    python3 bench/callgrind_module.py --bin build/bench/bin

prints one row per figure of BENCHMARKS.md's instruction table.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

MODULE = "libzepcc62a.so"
COUNTED_AS_MODULE = ("__errno_location",)

# (label, program, benchmark filter, function collected, call counted per iteration)
RUNS = {
    "send/baseline": ("bench_send", "send/baseline$", "*DirectSend*", "cmsend"),
    "send/null": ("bench_send", "send/module/area:null$", "*ModuleSend*", "cciLu62Send"),
    "send/set": ("bench_send", "send/module/area:set$", "*ModuleSend*", "cciLu62Send"),
    "receive/baseline/1": ("bench_receive", "receive/baseline/pieces:1$", "*DirectReceive*",
                           "ccxFreeMem"),
    "receive/baseline/4096": ("bench_receive", "receive/baseline/pieces:4096$",
                              "*DirectReceive*", "ccxFreeMem"),
    "receive/1": ("bench_receive", "receive/module/pieces:1$", "*ModuleReceive*",
                  "cciLu62Receive"),
    "receive/4096": ("bench_receive", "receive/module/pieces:4096$", "*ModuleReceive*",
                     "cciLu62Receive"),
}

LINE = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+([*>])\s+(.*)$")
CALLS = re.compile(r"\(([\d,]+)x\)")


def parse(annotated, counted):
    """Returns (calls of `counted`, instructions collected, instructions of calls from the module
    to the provider and the host) from callgrind_annotate --tree=calling output."""
    calls = 0
    total = 0
    outside = 0
    caller_in_module = False
    for line in annotated.splitlines():
        if "PROGRAM TOTALS" in line:
            total = int(line.split()[0].replace(",", ""))
            continue
        match = LINE.match(line)
        if not match:
            continue
        cost = int(match.group(1).replace(",", ""))
        kind, rest = match.group(2), match.group(3)
        if kind == "*":
            caller_in_module = MODULE in rest
            continue
        if f":{counted} (" in rest and not caller_in_module:
            calls += int(CALLS.search(rest).group(1).replace(",", ""))
        if caller_in_module and MODULE not in rest and not any(
                name in rest for name in COUNTED_AS_MODULE):
            outside += cost
    return calls, total, outside


def measure(binary_dir, run, min_time):
    program, bench_filter, collected, counted = RUNS[run]
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "callgrind.out")
        env = dict(os.environ, LD_LIBRARY_PATH=binary_dir)
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
             f"--toggle-collect={collected}", os.path.join(binary_dir, program),
             f"--benchmark_filter={bench_filter}", f"--benchmark_min_time={min_time}"],
            cwd=binary_dir, env=env, check=True, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        annotated = subprocess.run(
            ["callgrind_annotate", "--inclusive=yes", "--tree=calling", "--threshold=100", out],
            check=True, capture_output=True, text=True).stdout
    calls, total, outside = parse(annotated, counted)
    if calls == 0:
        sys.exit(f"{run}: no call of {counted} was recorded")
    return total / calls, (total - outside) / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default="build/bench/bin", help="folder of the bench build")
    parser.add_argument("--min-time", default="0.05", help="--benchmark_min_time of each run")
    args = parser.parse_args()
    binary_dir = os.path.abspath(args.bin)
    per = {run: measure(binary_dir, run, args.min_time) for run in RUNS}
    base = per["send/baseline"][0]
    print("| figure | instructions per iteration | added to the baseline | "
          "module's own instructions |")
    print("|---|---|---|---|")
    print(f"| bare `cmsend` through `CmSendProc` (baseline) | {base:.0f} | | |")
    for run, label in (("send/null", "`cciLu62Send`, `ThreadArea` null"),
                       ("send/set", "`cciLu62Send`, `ThreadArea` set")):
        total, own = per[run]
        print(f"| {label} | {total:.0f} | {total - base:.0f} | {own:.0f} |")
    pieces = 4095.0
    base_slope = (per["receive/baseline/4096"][0] - per["receive/baseline/1"][0]) / pieces
    slope = (per["receive/4096"][0] - per["receive/1"][0]) / pieces
    own_slope = (per["receive/4096"][1] - per["receive/1"][1]) / pieces
    print(f"| one more receive piece: baseline `cmrcv` | {base_slope:.0f} | | |")
    print(f"| one more receive piece: `cciLu62Receive` | {slope:.0f} | {slope - base_slope:.0f} "
          f"| {own_slope:.0f} |")


if __name__ == "__main__":
    main()
