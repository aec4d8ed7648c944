#!/usr/bin/env bash
# End to end on Windows: the Windows tools under Wine, conversing over the Windows TCP/IP
# provider (CPICTCP.dll) with a Windows responder or with the Linux one.
#   wine_tools_test.sh wine  BIN RUNNER             the Windows ping against the Windows echo,
#                                                   and zepdiag.exe, zeppasswd.exe on their own
#   wine_tools_test.sh linux BIN RUNNER LINUX_BIN   the Windows ping against the Linux echo;
#                                                   exit 77 (skipped) when LINUX_BIN has none
# BIN holds the Windows programs, RUNNER runs one under Wine (cmake/wine-run.sh).
set -u
mode=$1 bin=$2 runner=$3 linux_bin=${4:-}
limit=120 # seconds any one program may take; Wine starts slowly on a busy machine

if [ "$mode" = linux ] && [ ! -x "$linux_bin/zepecho" ]; then
  echo "no Linux zepecho in $linux_bin (build the linux preset first); skipped"
  exit 77
fi

win_bin=$bin # for pair_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/pair_common.sh"
responder=
stop_jobs() {
  [ -n "$responder" ] && kill -- "-$responder" 2>/dev/null
}
pair_begin wine_tools

wine_tool() { # wine_tool NAME.exe ARGS...: runs it as ZEPNET.LUA
  CPICTCP_CONFIG=$windows_config CPICTCP_LOCAL_LU=ZEPNET.LUA timeout "$limit" "$runner" "$bin/$@"
}

# Started directly, not through run_on: timeout leads a process group of its own, and the stop
# below looks for the responder in the group of the job it started.
if [ "$mode" = wine ]; then
  CPICTCP_CONFIG=$windows_config CPICTCP_LOCAL_LU=ZEPNET.LUB \
    timeout "$limit" "$runner" "$bin/zepecho.exe" -n 2 >"$work/echo.out" 2>"$work/echo.err" &
else
  CPICTCP_CONFIG=$work/cpictcp.conf CPICTCP_LOCAL_LU=ZEPNET.LUB \
    timeout "$limit" "$linux_bin/zepecho" -n 2 >"$work/echo.out" 2>"$work/echo.err" &
fi
responder=$!
await_listener ZEPNET.LUB "$responder" || { fail "the $mode responder did not start listening"; cat "$work/echo.err" >&2; exit 1; }

wine_tool zepping.exe -p ZEPNET.LUB -s 32762 -i 5 -k 4 >"$work/ping1.out" 2>"$work/ping1.err" ||
  fail "zepping.exe (echo) exited $?: $(cat "$work/ping1.err")"
expect "$work/ping1.out" "5 iteration(s) of 32762 bytes with ZEPNET.LUB"
expect "$work/ping1.out" "conversation released; 0 error report(s), 0 failure capture(s), 0 receive buffer(s) not returned"
wine_tool zepping.exe -p ZEPNET.LUB -s 1000 -c 3 -i 4 -o >"$work/ping2.out" 2>"$work/ping2.err" ||
  fail "zepping.exe (one way) exited $?: $(cat "$work/ping2.err")"
expect "$work/ping2.out" "4: 3 x 1000 bytes confirmed in"
expect "$work/ping2.out" "12000 bytes sent one way"

wait "$responder"
status=$?
responder=
[ "$status" = 0 ] || fail "the $mode responder exited $status: $(cat "$work/echo.err")"
expect "$work/echo.out" "conversation 1 with ZEPNET.LUA: 5 segment(s) echoed, 163810 bytes, received in 20 piece(s)"
expect "$work/echo.out" "conversation 2 with ZEPNET.LUA: 12 segment(s) confirmed in 4 turn(s)"
expect "$work/echo.out" "done: 2 conversation(s) served, 0 failed"

if [ "$mode" = wine ]; then
  # The tools that converse with nobody: a wrong command line, the decoder, the user table.
  wine_tool zepping.exe -p "ZEP ECHO" >"$work/usage.out" 2>"$work/usage.err"
  status=$?
  [ "$status" = 2 ] || fail "zepping.exe with a blank in -p exited $status"
  expect "$work/usage.err" "--partner: \"ZEP ECHO\" has a blank"
  wine_tool zepdiag.exe 0x20009204 -H f0002019 f00020be 000220be 92022019 >"$work/diag.out" 2>&1 ||
    fail "zepdiag.exe exited $?: $(cat "$work/diag.out")"
  expect "$work/diag.out" "0x20009204 CCI_RC_CONN_REJECTED"
  expect "$work/diag.out" "  cmallc -> 2 CM_ALLOCATE_FAILURE_RETRY"
  printf 'Secret-1\n' >"$work/password"
  wine_tool zeppasswd.exe -i 1000 demo <"$work/password" >"$work/pass.out" 2>"$work/pass.err" ||
    fail "zeppasswd.exe exited $?: $(cat "$work/pass.err")"
  expect "$work/pass.out" "user demo pbkdf2-sha256:1000:"

  # The responder stopped as README-Windows.txt says: Ctrl-C, which Wine makes of SIGINT. Its
  # lines reach the file as they are written, it ends with its summary, and its address file
  # goes with it.
  CPICTCP_CONFIG=$windows_config CPICTCP_LOCAL_LU=ZEPNET.LUB \
    timeout "$limit" "$runner" "$bin/zepecho.exe" >"$work/stop.out" 2>"$work/stop.err" &
  responder=$!
  await_listener ZEPNET.LUB "$responder"
  wine_tool zepping.exe -p ZEPNET.LUB -s 100 -i 2 >"$work/ping3.out" 2>"$work/ping3.err" ||
    fail "zepping.exe (before the stop) exited $?: $(cat "$work/ping3.err")"
  for _ in $(seq $((limit * 10))); do
    grep -q "conversation 1 with" "$work/stop.out" && break
    kill -0 "$responder" 2>/dev/null || break
    sleep 0.1
  done
  expect "$work/stop.out" "accepting conversations for TP ZEPECHO, at most 64 at once"
  expect "$work/stop.out" "conversation 1 with ZEPNET.LUA: 2 segment(s) echoed"
  if pid=$(pgrep -g "$responder" -x zepecho.exe); then
    kill -INT "$pid"
    wait "$responder"
    status=$?
    responder=
    [ "$status" = 0 ] || fail "zepecho.exe stopped with Ctrl-C exited $status: $(cat "$work/stop.err")"
    expect "$work/stop.out" "stopped (Ctrl-C): 1 conversation(s) served, 0 failed;"
    [ ! -e "$work/run/ZEPNET.LUB.addr" ] || fail "zepecho.exe stopped with Ctrl-C left its address file"
  else
    fail "zepecho.exe was not running to be stopped: $(cat "$work/stop.err")"
  fi
fi

[ "$failed" = 0 ] && echo "passed: the Windows ping against the $mode echo"
exit "$failed"
