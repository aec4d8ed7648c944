#!/usr/bin/env python3
"""What the host-service stand-ins cost per call on the send and receive paths, beside the module
and the provider: instruction counts by valgrind's callgrind.

    python3 bench/profile_hosts.py --bin build/bench/bin

Each case runs one benchmark of bench_send or bench_receive under callgrind for a short while.
Every figure is an inclusive cost taken from the calls callgrind recorded, divided by the number of
calls of the case's entry point, so the benchmark library's start-up and the provider binding do
not count:

- total: the entry point (cciLu62Send, or cciLu62Receive and the caller's ccxFreeMem);
- provider: cmsend or cmrcv with everything they call;
- stand-ins: the host services the path calls (xtr_comm, ccxAllocMem, ccxFreeMem, cciCommsTrace,
  xtr_FNC_entry, xtr_FNC_retcode) with everything they call;
- module: the rest of the total.

glibc is told not to use "rep stos"/"rep movs" for memset and memcpy, which callgrind would count
byte by byte. Only the counts mean something; valgrind makes every call many times slower.
"""

import argparse
import collections
import os
import re
import subprocess
import tempfile

TUNABLES = ("glibc.cpu.x86_rep_stosb_threshold=0x7fffffffffffffff:"
            "glibc.cpu.x86_rep_movsb_threshold=0x7fffffffffffffff")

HOST_CALLS = ("xtr_comm", "ccxAllocMem", "ccxFreeMem", "cciCommsTrace", "xtr_FNC_entry",
              "xtr_FNC_retcode")

# (program, benchmark, what one operation is, its entry points, the provider's verb)
CASES = [
    ("bench_send", "send/module/area:null", "send, no thread area", ("cciLu62Send",), "cmsend"),
    ("bench_send", "send/module/area:set", "send, thread area", ("cciLu62Send",), "cmsend"),
    ("bench_receive", "receive/module/pieces:1", "receive of 1 piece + ccxFreeMem",
     ("cciLu62Receive", "ccxFreeMem"), "cmrcv"),
    ("bench_receive", "receive/module/pieces:4", "receive of 4 pieces + ccxFreeMem",
     ("cciLu62Receive", "ccxFreeMem"), "cmrcv"),
    ("bench_send", "send/host_xtr_comm", "xtr_comm alone (trace off)", ("xtr_comm",), None),
]

NAMED = re.compile(r"^\((\d+)\)(?: (.*))?$")


def calls_and_costs(path):
    """Function name -> (calls, inclusive instructions), summed over every call site."""
    names = {}
    calls = collections.Counter()
    inclusive = collections.Counter()
    pending = None  # (callee, count) of a calls= line; its cost is on the next line
    callee = None
    with open(path, encoding="utf-8", errors="replace") as profile:
        for line in profile:
            line = line.rstrip("\n")
            if pending is not None:
                fields = line.split()
                if len(fields) >= 2:
                    calls[pending[0]] += pending[1]
                    inclusive[pending[0]] += int(fields[1])
                pending = None
                continue
            # Function names share one table of compressed ids, whether defined by fn= or cfn=.
            if line.startswith(("cfn=", "fn=")):
                key, _, value = line.partition("=")
                match = NAMED.match(value)
                if match:
                    if match.group(2) is not None:
                        names[match.group(1)] = match.group(2)
                    value = names.get(match.group(1), value)
                if key == "cfn":
                    callee = value
            elif line.startswith("calls=") and callee is not None:
                pending = (callee, int(line[6:].split()[0]))
    return calls, inclusive


def plain(name):
    """A function's name without its argument list."""
    return name.split("(")[0].split("'")[0]


def profile(binary, benchmark, min_time):
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "callgrind.out")
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary,
                   f"--benchmark_filter=^{re.escape(benchmark)}$",
                   f"--benchmark_min_time={min_time}"]
        environment = dict(os.environ, GLIBC_TUNABLES=TUNABLES)
        subprocess.run(command, check=True, capture_output=True, env=environment,
                       cwd=os.path.dirname(binary))
        calls, inclusive = calls_and_costs(out)
    by_name_calls = collections.Counter()
    by_name_cost = collections.Counter()
    for name, count in calls.items():
        by_name_calls[plain(name)] += count
        by_name_cost[plain(name)] += inclusive[name]
    return by_name_calls, by_name_cost


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the folder of the benchmark programs")
    parser.add_argument("--min-time", default="0.05", help="seconds per benchmark, under valgrind")
    args = parser.parse_args()

    print("| per | module | provider | host stand-ins | total |")
    print("|---|---|---|---|---|")
    per_host_call = {}
    for program, benchmark, per, entries, verb in CASES:
        calls, cost = profile(os.path.abspath(os.path.join(args.bin, program)), benchmark,
                              args.min_time)
        for name in HOST_CALLS:
            if calls[name] and name not in per_host_call:
                per_host_call[name] = cost[name] / calls[name]
        operations = calls[entries[0]]
        if operations == 0:
            raise SystemExit(f"{benchmark}: no call of {entries[0]} recorded")
        total = sum(cost[name] for name in entries) / operations
        host = sum(cost[name] for name in HOST_CALLS) / operations
        provider = cost[verb] / operations if verb else 0.0
        module = total - host - provider
        if entries == ("xtr_comm",):
            print(f"| {per} | | | {host:,.0f} | {host:,.0f} |")
        else:
            print(f"| {per} | {module:,.0f} | {provider:,.0f} | {host:,.0f} | {total:,.0f} |")

    print("\n| host service | instructions per call |")
    print("|---|---|")
    for name, value in per_host_call.items():
        print(f"| `{name}` | {value:,.0f} |")


if __name__ == "__main__":
    main()
