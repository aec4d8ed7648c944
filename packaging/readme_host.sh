#!/bin/sh
# readme_host.sh README OUT: writes the C host of README's section "How a host uses it" (its
# first ```c block) to OUT, for the packages' examples.
set -eu
awk '/^## How a host uses it$/ { section = 1; next }
     section && /^```c$/ { code = 1; next }
     code && /^```$/ { done = 1; exit }
     code { print }
     END { exit done ? 0 : 1 }' "$1" >"$2" ||
  { echo "$1 has no C host in its section on how a host uses the module" >&2; exit 1; }
