#!/usr/bin/env python3
"""Where the time of the end-to-end figures goes: the module, the TCP/IP provider, the host
stand-ins, or the kernel.

    python3 bench/profile_tcpip.py --bin build/bench/bin [--iterations 2000]

Two measurements, both on bench_tcpip with a fixed number of iterations:

1. Instructions (valgrind --tool=callgrind, following the partner process too), counted only
   inside the client's benchmark loop and the partner's conversation loop, per operation, split
   by the library whose code ran: the module (libzepcc62a.so), the provider (libcpictcp.so), the
   host-service stand-ins (libzepxcs2.so, libzepcmema.so), OpenSSL (libssl, libcrypto), the
   runtime (libc with the dynamic loader, libstdc++, libgcc_s: memcpy, memset, malloc, the
   system-call wrappers; the kernel's own work is not counted) and the rest (the benchmark
   program). Each count is the instructions executed inside that library, not what it called
   elsewhere; a second set of columns gives each part with all it calls (the provider with the
   runtime and OpenSSL it calls, the stand-ins with their malloc and memset, the module with
   its own runtime calls but without the provider and the stand-ins, the rest with its own).
   Each count is the difference between a run of 2N and one of N iterations, divided by N, so
   the session's set-up (the conversations' allocation and TLS handshakes, which happen inside
   the first measured loop and the partner's conversation loop) cancels out.
   Benchmarks the program lacks (an older build without TLS rows) are left out. glibc is told
   not to use "rep stos"/"rep movs" for memset and memcpy, which callgrind would count byte by
   byte.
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


PARTS = (("module", r"libzepcc62a\.so(\.\d+)*"),
         ("provider", r"libcpictcp\.so(\.\d+)*"),
         ("stand-ins", r"libzep(xcs2|cmema)\.so(\.\d+)*"),
         ("OpenSSL", r"lib(ssl|crypto)\.so(\.\d+)*"),
         ("runtime", r"(libc|libm|libstdc\+\+|libgcc_s|ld-linux.*)\.so(\.\d+)*"))


def part_of(obj):
    return next((name for name, pattern in PARTS if re.fullmatch(pattern, obj)), "other")


def calls_into(path):
    """(caller's part, callee's part) -> inclusive instructions of the calls between them, read
    from the call records of a callgrind output file."""
    names = {"ob": {}, "cob": {}}
    edges = collections.Counter()
    current = callee = ""
    pending = False
    with open(path, encoding="utf-8", errors="replace") as out:
        for line in out:
            if pending:
                fields = line.split()
                if len(fields) >= 2:
                    edges[(part_of(current), part_of(callee))] += int(fields[1])
                pending = False
                callee = current
                continue
            key, _, value = line.rstrip("\n").partition("=")
            if key in ("ob", "cob"):
                # "(id) name" defines a compressed name, "(id)" uses it; ob and cob share ids.
                match = re.match(r"\((\d+)\)\s*(.*)", value)
                name = value
                if match:
                    if match.group(2):
                        names["ob"][match.group(1)] = os.path.basename(match.group(2))
                    name = names["ob"].get(match.group(1), "")
                name = os.path.basename(name)
                if key == "ob":
                    current = callee = name
                else:
                    callee = name
            elif key == "calls":
                pending = True
    return edges


def split_costs(path):
    """Instructions of one process inside the measured loops, by the library that ran them
    ("own"), and by the part whose call led there ("with calls": a part with the C library,
    OpenSSL and anything else it calls, the module without the provider and the stand-ins)."""
    costs = collections.Counter()
    for (_, obj), cost in annotate(path, inclusive=False).items():
        costs[part_of(obj)] += cost
        costs["total"] += cost
    edges = calls_into(path)
    # Calls back into a part from the runtime or OpenSSL (a TLS callback of the provider) are
    # already inside the call that led there.
    into = collections.Counter()
    for (caller, callee), cost in edges.items():
        if caller != callee and caller not in ("runtime", "OpenSSL"):
            into[callee] += cost
    with_calls = {"provider": into["provider"], "stand-ins": into["stand-ins"],
                  "module": into["module"] - edges[("module", "provider")] -
                  edges[("module", "stand-ins")]}
    with_calls["rest"] = costs["total"] - sum(with_calls.values())
    for name, cost in with_calls.items():
        costs["with " + name] = cost
    return costs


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
            role = "partner" if "--zep-tcpip-partner" in head else "client"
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
    parser.add_argument("--skip-syscalls", action="store_true",
                        help="only the instruction counts, not the strace table")
    args = parser.parse_args()
    binary = os.path.join(args.bin, "bench_tcpip")
    listed = subprocess.run([binary, "--benchmark_list_tests"], check=True, capture_output=True,
                            text=True).stdout.split()
    known = {name.rsplit("/real_time", 1)[0] for name in listed}

    # Per operation: a ping is one round trip; a stream iteration is a batch of 1 MiB.
    cases = [("tcpip/ping/module/bytes:256", "round trip", 1),
             ("tcpip/ping/module/bytes:32762", "round trip", 1),
             ("tcpip/stream/module/bytes:256", "segment", 4096),
             ("tcpip/stream/module/bytes:32762", "segment", 32),
             ("tcpip/ping/module_tls/bytes:256", "round trip", 1),
             ("tcpip/ping/module_tls/bytes:32762", "round trip", 1),
             ("tcpip/stream/module_tls/bytes:256", "segment", 4096)]
    parts = [name for name, _ in PARTS] + ["other", "total"]
    caller_parts = ["with module", "with provider", "with stand-ins", "with rest"]
    print("#### Instructions per operation (callgrind)\n")
    print("Own code of each library; then each part with what it calls.\n")
    print("| benchmark | per | process | " + " | ".join(parts + caller_parts) + " |")
    print("|---" * (3 + len(parts) + len(caller_parts)) + "|")
    for benchmark, unit, per_iteration in cases:
        if benchmark not in known:
            continue
        iterations = max(1, args.iterations // per_iteration)
        once = callgrind(binary, benchmark, iterations)
        twice = callgrind(binary, benchmark, 2 * iterations)
        for role in ("client", "partner"):
            if role not in once or role not in twice:
                continue
            costs = {k: twice[role][k] - once[role][k] for k in parts + caller_parts}
            ops = iterations * per_iteration
            cells = [f"{costs[k] / ops:,.0f}" for k in parts + caller_parts]
            print(f"| `{benchmark}` | {unit} | {role} | " + " | ".join(cells) + " |")
        sys.stdout.flush()

    if args.skip_syscalls:
        return
    print("\n#### System calls per operation, both processes (strace)\n")
    print("| benchmark | per | system calls |")
    print("|---|---|---|")
    for benchmark, unit, per_iteration in [
            ("tcpip/ping/tcp/bytes:256", "round trip", 1),
            ("tcpip/ping/module/bytes:256", "round trip", 1),
            ("tcpip/stream/tcp/bytes:256", "segment", 4096),
            ("tcpip/stream/tcp_batched/bytes:256", "segment", 4096),
            ("tcpip/stream/module/bytes:256", "segment", 4096),
            ("tcpip/stream/module/bytes:32762", "segment", 32)]:
        if benchmark not in known:
            continue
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
