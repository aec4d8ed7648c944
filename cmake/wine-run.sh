#!/usr/bin/env bash
# Runs a Windows program under Wine on behalf of CTest (the cross build's emulator):
#   wine-run.sh PROGRAM.exe [ARGS...]   run it; our exit code is the program's
#   wine-run.sh --init                  only make sure the prefix exists and is booted
#   wine-run.sh --start-server          keep one wineserver for the prefix until --stop-server (or
#                                       ZEP_WINESERVER_IDLE seconds without a program), then --init;
#                                       the CTest fixture that every Windows test requires
#   wine-run.sh --stop-server           stop the prefix's wineserver, waiting until it is gone
# The prefix is $ZEP_WINEPREFIX when set, otherwise "wineprefix" in the build tree: beside the
# program's bin folder, or beside the program itself.
set -u

export WINEDEBUG=-all
# No .NET or HTML engine installer, and no desktop menu entries written outside the build tree.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGS...] | --init | --start-server | --stop-server" >&2
  exit 2
fi

if [ -n "${ZEP_WINEPREFIX:-}" ]; then
  prefix=$ZEP_WINEPREFIX
elif [ "${1#--}" != "$1" ]; then
  echo "$0: $1 needs ZEP_WINEPREFIX" >&2
  exit 2
else
  exe_dir=$(cd "$(dirname "$1")" && pwd) || exit 2
  if [ "$(basename "$exe_dir")" = bin ]; then
    prefix=$(dirname "$exe_dir")/wineprefix
  else
    prefix=$exe_dir/wineprefix
  fi
fi
mkdir -p "$prefix" || exit 2
export WINEPREFIX
WINEPREFIX=$(cd "$prefix" && pwd)

case $1 in
  --stop-server)
    # -k asks the server to end; -w returns once it has, so the next run starts from a clean one.
    wineserver -k </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1
    exit 0
    ;;
  --start-server)
    # One server for the whole test run saves its start-up on every program. One left by an
    # earlier run may end at any moment (a program's own server lingers only briefly), so it is
    # replaced. The idle time lets a server whose --stop-server never came (an interrupted run)
    # end by itself.
    wineserver -k </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1
    wineserver "-p${ZEP_WINESERVER_IDLE:-600}" </dev/null >/dev/null 2>&1 || {
      echo "$0: could not start a wineserver for $ZEP_WINEPREFIX" >&2
      exit 2
    }
    server_started=1
    set -- --init
    ;;
esac

# A prefix is ready once wineboot finished in it. Tests start in parallel, so the first one builds
# the prefix under a lock while the others wait; the marker (not system.reg, which a persistent
# wineserver writes only when it exits) tells that the work is done.
#
# Each program also needs a running wineserver with its service processes. When none is running
# (no persistent one from --start-server), start one that outlives this program by a little while,
# and bring its services up here with their output on /dev/null: started by the program instead,
# they would hold CTest's output pipe open and every test would wait for them to exit.
linger=${ZEP_WINESERVER_LINGER:-30}
ready=$WINEPREFIX/.zep-ready
(
  flock 9
  # Nothing started here may inherit the lock (fd 9), or it would hold it for as long as it runs.
  if wineserver "-p$linger" </dev/null >/dev/null 2>&1 9>&-; then
    fresh_server=1
  else
    # Exit status 2: a server already runs for this prefix (its services are up, unless
    # --start-server has only just started it).
    fresh_server=${server_started:-0}
  fi
  if [ ! -e "$ready" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 9>&- || exit 1
    # A crashing test must end with an exit code, never wait on a dialog.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
      </dev/null >/dev/null 2>&1 9>&- || exit 1
    touch "$ready"
  elif [ "$fresh_server" = 1 ]; then
    wineboot </dev/null >/dev/null 2>&1 9>&- || exit 1
  fi
) 9>"$WINEPREFIX/.zep-lock" || {
  echo "$0: could not prepare the Wine prefix $WINEPREFIX" >&2
  exit 2
}

if [ "$1" = --init ]; then
  exit 0
fi
# Wine 8 now and then dies of a segmentation fault of its own (exit status 139) while a program
# that has already finished ends, more often with several programs ending at once. A Windows
# program's own crash ends with its exception code instead (0xC0000005 gives 5), so 139 is the
# emulator's: the program is run once more, and that run decides.
#
# On a heavily loaded machine Wine also fails now and then to start a program at all, for want
# of open files (status c000011f, in a line of its own loader on standard error, before anything
# of the program runs): that too is run once more. Standard error is copied to look for that line;
# the copy ignores the signals that stop a test's programs, so that what the program says as it
# stops still gets through, until the program and whatever it started have let go of it.
# In the prefix, so that one left by a run stopped by a signal goes with the build tree.
said=$(mktemp "$WINEPREFIX/.stderr.XXXXXX") || exit 2
trap 'rm -f "$said"' EXIT
run_wine() {
  { wine "$@" 2>&1 1>&3 3>&- | (trap '' HUP INT TERM && exec tee "$said") >&2; } 3>&1
  return "${PIPESTATUS[0]}"
}
run_wine "$@"
status=$?
if [ "$status" = 139 ]; then
  echo "$0: wine itself crashed (status 139); running $1 once more" >&2
  run_wine "$@"
  status=$?
elif [ "$status" != 0 ] && grep -qiE '^wine: .*c000011f' "$said"; then
  echo "$0: wine could not start $1 for want of open files; running it once more" >&2
  run_wine "$@"
  status=$?
fi
exit "$status"
