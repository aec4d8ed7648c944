#!/usr/bin/env bash
# The lint step (`make lint`, also the first step of `make check`):
#  1. every C and C++ source of the repository against .clang-format (clang-format 14), changing
#     nothing;
#  2. clang-tidy 14 (.clang-tidy) over the module (lib/ and include/), the TCP/IP provider and the
#     tools, from the compile commands of the configure-only `lint` preset (build/lint), one file
#     per core; then over their Windows files (the winnt/ folders), which only the Windows build
#     compiles, from those of the configure-only `lint-win32` preset, read as clang reads a
#     mingw-w64 i686 build.
# Both run to the end, so one run shows every finding; the step fails if either found anything.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
clang_format=${CLANG_FORMAT:-clang-format-14}
clang_tidy=${CLANG_TIDY:-clang-tidy-14}
failed=""

# Tracked files and new ones not yet added, but not what .gitignore keeps out (build/).
mapfile -d '' sources < <(git ls-files -z --cached --others --exclude-standard -- \
  '*.c' '*.h' '*.cc' '*.cpp' '*.hpp')
present=()
for f in "${sources[@]}"; do [ -f "$f" ] && present+=("$f"); done
echo "lint: clang-format over ${#present[@]} files" >&2
if ! printf '%s\0' "${present[@]}" | xargs -0 -n 50 "$clang_format" --dry-run -Werror; then
  echo "lint: formatting differs from .clang-format; run: clang-format-14 -i FILE..." >&2
  failed="$failed clang-format"
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Configured, not built: what clang-tidy needs is the compile commands and the generated header.
if ! cmake --preset lint >"$log" 2>&1; then
  cat "$log" >&2
  echo "lint: cannot configure the lint preset" >&2
  exit 1
fi
# The sources and the headers they include, of the module, the provider and the tools.
root_pattern=$(printf '%s' "$root" | sed 's/[][\\.*^$+?(){}|]/\\&/g')
ours="^$root_pattern/(include|lib|providers/tcpip|providers/provider_forms\\.h|tools)/"
mapfile -t units < <(python3 -c '
import json, re, sys
pattern = re.compile(sys.argv[2])
for entry in json.load(open(sys.argv[1])):
    if pattern.match(entry["file"]):
        print(entry["file"])' build/lint/compile_commands.json "$ours" | sort -u)
echo "lint: clang-tidy over ${#units[@]} files of the module, the provider and the tools" >&2
# One clang-tidy per core; each file's findings are printed together once it is done.
export clang_tidy ours
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -I{} sh -c '
  out=$("$clang_tidy" -p build/lint --quiet --use-color=false --header-filter="$ours" "$1" 2>&1) ||
    { printf "%s\n" "$out" | grep -v "^[0-9]* warnings\{0,1\} generated\.$"; exit 1; }' lint {}
tidy_status=$?

# The Windows files. clang takes the cross compiler's command lines once told the target, all but
# a flag only gcc knows, and finds the C library's headers itself but not the cross compiler's C++
# library, whose folders that compiler names.
if ! cmake --preset lint-win32 >"$log" 2>&1; then
  cat "$log" >&2
  echo "lint: cannot configure the lint-win32 preset" >&2
  exit 1
fi
mkdir -p build/lint-win32/tidy
mapfile -t windows_units < <(python3 -c '
import json, re, subprocess, sys
pattern = re.compile(sys.argv[2])
entries = [e for e in json.load(open(sys.argv[1]))
           if pattern.match(e["file"]) and "/winnt/" in e["file"]]
cxx_include = []
if entries:
    compiler = entries[0]["command"].split(" ", 1)[0]
    said = subprocess.run([compiler, "-xc++", "-E", "-v", "-"], input="", capture_output=True,
                          text=True).stderr.splitlines()
    start = said.index("#include <...> search starts here:") + 1
    end = said.index("End of search list.")
    cxx_include = [d.strip() for d in said[start:end] if "/c++" in d]
for e in entries:
    compiler, rest = e["command"].replace(" -fno-keep-inline-dllexport", "").split(" ", 1)
    extra = ["--target=i686-w64-mingw32"] + ["-isystem " + d for d in cxx_include]
    e["command"] = " ".join([compiler] + extra + [rest])
    print(e["file"])
json.dump(entries, open(sys.argv[3], "w"))' build/lint-win32/compile_commands.json "$ours" \
  build/lint-win32/tidy/compile_commands.json | sort -u)
echo "lint: clang-tidy over ${#windows_units[@]} Windows files of the module, the provider and" \
  "the tools" >&2
if [ "${#windows_units[@]}" = 0 ]; then
  echo "lint: no Windows files in build/lint-win32/compile_commands.json" >&2
  windows_status=1
else
  printf '%s\n' "${windows_units[@]}" | xargs -P "$(nproc)" -I{} sh -c '
    out=$("$clang_tidy" -p build/lint-win32/tidy --quiet --use-color=false \
      --header-filter="$ours" "$1" 2>&1) ||
      { printf "%s\n" "$out" | grep -v "^[0-9]* warnings\{0,1\} generated\.$"; exit 1; }' lint {}
  windows_status=$?
fi
[ "$tidy_status" = 0 ] && [ "$windows_status" = 0 ] || failed="$failed clang-tidy"

if [ -n "$failed" ]; then
  echo "lint: FAILED:$failed" >&2
  exit 1
fi
echo "lint: clean" >&2
