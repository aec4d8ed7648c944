#!/usr/bin/env python3
"""Where the time of the end-to-end figures goes: the module, the loopback provider, the host
stand-ins, or the kernel.

    python3 bench/profile_loopback.py --bin build/bench/bin [--iterations 2000]

Two measurements, both on bench_loopback with a fixed number of iterations:

1. Instructions (valgrind --tool=callgrind, following the partner process too), counted only
   inside the client's benchmark loop and the partner's conversation loop, per operation, split
   into the module's own code (libzepcc62a.so), the provider (cmsend, cmrcv, cmflus with all they
   call), the host-service stand-ins (ccxAllocMem, ccxFreeMem, xtr_comm with all they call) and
   the rest. glibc is told not to use "rep stos"/"rep movs" for memset and memcpy, which callgrind
   would count byte by byte.
2. System calls (strace -f -c) per operation, both processes together: the difference between a
   run of 2N and one of N iterations, divided by N, so start-up and teardown cancel out.

Both tools slow the programs down many times over; only the counts are meaningful, not times.
"""

import argparse
import collections
import glob
import os
import re
import subprocess
import sys
import tempfile

# Instruction counts of memset/memcpy stay realistic under callgrind.
TUNABLES = ("glibc.cpu.x86_rep_stosb_threshold=0x7fffffffffffffff:"
            "glibc.cpu.x86_rep_movsb_threshold=0x7fffffffffffffff")

PROVIDER_CALLS = ("cmsend", "cmrcv", "cmflus")
HOST_CALLS = ("ccxAllocMem", "ccxFreeMem", "xtr_comm")
LOOP_FUNCTIONS = ("*PingModule*", "*StreamModule*", "*ServeConversations*")

ROW = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*?):(.*)\s+\[(.*)\]\s*$")


def annotate(path, inclusive):
    """(function, object) -> instructions, from callgrind_annotate."""
    output = subprocess.run(
        ["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}", "--threshold=100",
         path], check=True, capture_output=True, text=True).stdout
    costs = collections.Counter()
    for line in output.splitlines():
        match = ROW.match(line)
        if match:
            costs[(match.group(3).strip(), os.path.basename(match.group(4)))] += int(
                match.group(1).replace(",", ""))
    return costs


def split_costs(path):
    """Instructions of one process inside the measured loops: module, provider, host, other."""
    self_costs = annotate(path, inclusive=False)
    inclusive = annotate(path, inclusive=True)
    total = sum(self_costs.values())
    # The module is loaded by its soname (libzepcc62a.so.1), whatever its version.
    module = sum(cost for (_, obj), cost in self_costs.items()
                 if re.fullmatch(r"libzepcc62a\.so(\.\d+)*", obj))
    provider = sum(inclusive.get((name, "libcpiclb.so"), 0) for name in PROVIDER_CALLS)
    host = sum(inclusive.get((name, obj), 0) for name in HOST_CALLS
               for obj in ("libzepcmema.so", "libzepxcs2.so"))
    return {"module": module, "provider": provider, "host": host,
            "other": total - module - provider - host, "total": total}


def callgrind(binary, benchmark, iterations):
    with tempfile.TemporaryDirectory() as directory:
        command = ["valgrind", "--tool=callgrind", "--trace-children=yes",
                   f"--callgrind-out-file={directory}/callgrind.out.%p"]
        command += [f"--toggle-collect={name}" for name in LOOP_FUNCTIONS]
        command += [binary, f"--zep_iterations={iterations}",
                    f"--benchmark_filter=^{re.escape(benchmark)}/"]
        environment = dict(os.environ, GLIBC_TUNABLES=TUNABLES)
        subprocess.run(command, check=True, capture_output=True, env=environment)
        profiles = {}
        for path in glob.glob(f"{directory}/callgrind.out.*"):
            with open(path, encoding="utf-8", errors="replace") as out:
                head = out.read(4096)
            role = "partner" if "--zep-loopback-partner" in head else "client"
            profiles[role] = split_costs(path)
        return profiles


def syscalls(binary, benchmark, iterations):
    def count(n):
        with tempfile.NamedTemporaryFile(mode="r", suffix=".strace") as summary:
            subprocess.run(["strace", "-f", "-c", "-o", summary.name, binary,
                            f"--zep_iterations={n}", f"--benchmark_filter=^{re.escape(benchmark)}/"],
                           check=True, capture_output=True)
            calls = collections.Counter()
            for line in summary.read().splitlines():
                fields = line.split()
                # % time, seconds, usecs/call, calls, [errors], syscall
                if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                    calls[fields[-1]] += int(fields[3])
            return calls

    once, twice = count(iterations), count(2 * iterations)
    per_op = {name: (twice[name] - once[name]) / iterations for name in set(once) | set(twice)}
    return {name: value for name, value in per_op.items() if value >= 0.05}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the folder of the benchmark programs")
    parser.add_argument("--iterations", type=int, default=2000)
    args = parser.parse_args()
    binary = os.path.join(args.bin, "bench_loopback")

    # Per operation: a ping is one round trip; a stream iteration is a batch of 1 MiB.
    cases = [("loopback/ping/module/bytes:256", "round trip", 1),
             ("loopback/ping/module/bytes:32762", "round trip", 1),
             ("loopback/stream/module/bytes:256", "segment", 4096),
             ("loopback/stream/module/bytes:32762", "segment", 32)]
    print("#### Instructions per operation (callgrind)\n")
    print("| benchmark | per | process | module | provider | host stand-ins | other | total |")
    print("|---|---|---|---|---|---|---|---|")
    for benchmark, unit, per_iteration in cases:
        iterations = max(1, args.iterations // per_iteration)
        profiles = callgrind(binary, benchmark, iterations)
        for role in ("client", "partner"):
            costs = profiles.get(role)
            if costs is None:
                continue
            ops = iterations * per_iteration
            cells = [f"{costs[k] / ops:,.0f}" for k in
                     ("module", "provider", "host", "other", "total")]
            print(f"| `{benchmark}` | {unit} | {role} | " + " | ".join(cells) + " |")
        sys.stdout.flush()

    print("\n#### System calls per operation, both processes (strace)\n")
    print("| benchmark | per | system calls |")
    print("|---|---|---|")
    for benchmark, unit, per_iteration in [
            ("loopback/ping/tcp/bytes:256", "round trip", 1),
            ("loopback/ping/module/bytes:256", "round trip", 1),
            ("loopback/stream/tcp/bytes:256", "segment", 4096),
            ("loopback/stream/tcp_batched/bytes:256", "segment", 4096),
            ("loopback/stream/module/bytes:256", "segment", 4096),
            ("loopback/stream/module/bytes:32762", "segment", 32)]:
        iterations = max(1, args.iterations // per_iteration // 4)
        calls = syscalls(binary, benchmark, iterations)
        per_op = {name: value / per_iteration for name, value in calls.items()}
        text = ", ".join(f"{name} {value:.3f}"
                         for name, value in sorted(per_op.items(), key=lambda kv: -kv[1])
                         if value >= 0.001)
        print(f"| `{benchmark}` | {unit} | {text} |")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
