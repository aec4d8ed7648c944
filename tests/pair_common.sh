# pair_common.sh: what the end-to-end scripts share that run programs in pairs over the TCP/IP
# provider, on Linux or under Wine. Sourced, not run. Before sourcing, a script sets
#   limit      seconds any one program may take
#   linux_bin  the folder of the Linux programs (may be empty when only Windows ones run)
#   win_bin    the folder of the Windows programs, runner the command that runs one under Wine
# and after it calls pair_begin NAME. It may define stop_jobs, which the exit trap calls first to
# stop what the script still has running.
#
# pair_begin gives it: $work (removed at exit) with run/ and a configuration of two LUs,
# ZEPNET.LUA and ZEPNET.LUB, over plain TCP on loopback (the Windows provider has no TLS), read by
# the Linux programs as $work/cpictcp.conf and by the Windows ones as $windows_config; fail and
# $failed (and $failures, how many); expect FILE TEXT; run_on and start_on; await_listener;
# stop_group; show_traces.
#
# Every program run_on and start_on run writes the provider's trace to a file of its LU and side
# in $work/trace (a program started by another shares the starter's), so that a failure can show
# what each side's provider did: show_traces prints them and starts them afresh; at exit, a run
# that failed prints those still there. A passing run prints none.

pair_begin() { # pair_begin NAME
  # Every background job in a process group of its own, so that a stop reaches Wine's children.
  set -m
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap pair_cleanup EXIT
  failed=0 failures=0
  mkdir "$work/run" "$work/trace"
  printf '%s\n' 'rundir run' 'tls off' 'lu ZEPNET.LUA' 'lu ZEPNET.LUB' >"$work/cpictcp.conf"
  # The Windows programs read the same file through Wine's drive for the Unix root.
  windows_config="Z:$(tr / '\\' <<<"$work/cpictcp.conf")"
}

pair_cleanup() {
  if declare -F stop_jobs >/dev/null; then stop_jobs; fi
  [ "$failed" = 0 ] || show_traces
  rm -rf "$work"
}

fail() {
  echo "FAILED: $*" >&2
  failed=1 failures=$((failures + 1))
}

expect() { # expect FILE TEXT
  grep -qF -- "$2" "$1" || fail "$(basename "$1") lacks \"$2\"; it holds:$(printf '\n%s' "$(cat "$1")")"
}

trace_file() { # trace_file linux|windows LU: the trace file of LU's programs on that side, as
  # that side names it
  local path=$work/trace/$2.$1
  if [ "$1" = linux ]; then
    echo "$path"
  else
    echo "Z:$(tr / '\\' <<<"$path")"
  fi
}

show_traces() { # show_traces: each trace file's last lines on standard error, then none left
  local file
  for file in "$work/trace/"*; do
    [ -e "$file" ] || continue
    echo "---- provider trace of $(basename "$file") (its last 200 lines) ----" >&2
    tail -n 200 "$file" | tr -d '\r' >&2
    rm -f "$file"
  done
}

run_on() { # run_on linux|windows LU PROGRAM ARGS...: PROGRAM as LU, within $limit seconds
  local side=$1 lu=$2 program=$3
  shift 3
  if [ "$side" = linux ]; then
    CPICTCP_CONFIG=$work/cpictcp.conf CPICTCP_LOCAL_LU=$lu CPICTCP_TRACE=$(trace_file "$side" "$lu") \
      timeout "$limit" "$linux_bin/$program" "$@"
  else
    CPICTCP_CONFIG=$windows_config CPICTCP_LOCAL_LU=$lu CPICTCP_TRACE=$(trace_file "$side" "$lu") \
      timeout "$limit" "$runner" "$win_bin/$program.exe" "$@"
  fi
}

start_on() { # start_on linux|windows LU PROGRAM ARGS...: as run_on, without a time limit
  local side=$1 lu=$2 program=$3
  shift 3
  if [ "$side" = linux ]; then
    CPICTCP_CONFIG=$work/cpictcp.conf CPICTCP_LOCAL_LU=$lu CPICTCP_TRACE=$(trace_file "$side" "$lu") \
      exec "$linux_bin/$program" "$@"
  else
    CPICTCP_CONFIG=$windows_config CPICTCP_LOCAL_LU=$lu CPICTCP_TRACE=$(trace_file "$side" "$lu") \
      exec "$runner" "$win_bin/$program.exe" "$@"
  fi
}

stop_group() { # stop_group PGID [SIGNAL]: signals the job's process group (TERM unless said) and
  # waits until nothing of it is left. A Windows program outlives the runner that a signal ends
  # first, and Wine frees its files (the LU's lock among them) only once the program is gone: the
  # next program of the same LU must not start before that.
  kill "-${2:-TERM}" -- "-$1" 2>/dev/null
  wait "$1" 2>/dev/null
  local _
  for _ in $(seq $((limit * 10))); do
    group_runs "$1" || return 0
    sleep 0.1
  done
  echo "process group $1 still has processes after $limit s" >&2
  return 1
}

group_runs() { # group_runs PGID: true while a process of the group runs. A zombie does not count:
  # what a stopped job leaves is inherited by a process 1 that may never reap it.
  local stat line fields
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    # After the command's name, in parentheses that may hold anything: state, parent, group.
    read -ra fields <<<"${line##*) }"
    [ "${fields[2]}" = "$1" ] && [ "${fields[0]}" != Z ] && return 0
  done
  return 1
}

await_listener() { # await_listener LU PID: true once LU has published its address, false when
  # PID ended first or $limit seconds passed
  local _
  for _ in $(seq $((limit * 10))); do
    [ -s "$work/run/$1.addr" ] && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$work/run/$1.addr" ]
}
