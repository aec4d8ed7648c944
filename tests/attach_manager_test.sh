#!/usr/bin/env bash
# The attach manager (zepattach) and the TP definitions of the configuration, end to end on
# Linux: one manager listens for ZEPNET.LUB with a tp line per row, and for each row cpicping
# allocates from ZEPNET.LUA to the row's TP and pings it with confirmation. What the client sees
# and what the manager's side logs must be what the row says; a refused attach starts nothing,
# and the manager leaves no started program unreaped.
#   attach_manager_test.sh BIN     BIN: the folder of zepattach, cpicping, cpicpingd, started_tp
set -u
bin=$1 linux_bin=$1
limit=60 # seconds any one program may take
for program in zepattach cpicping cpicpingd started_tp; do
  [ -x "$bin/$program" ] || { echo "no $program in $bin" >&2; exit 1; }
done

. "$(dirname "${BASH_SOURCE[0]}")/pair_common.sh"
manager=
stop_jobs() {
  [ -n "$manager" ] && kill -- "-$manager" 2>/dev/null
}
pair_begin attach

# TP # its tp line's program and words (empty: no tp line) # what the client prints (an extended
# regular expression for the whole line: a partner's end may reach the client at its send or at
# its confirmation) # a line of the manager's side (its log, and the started program's output) #
# text that side must not show
rows=(
  "PINGTP#$bin/cpicpingd PINGTP 1#cpicping: done, 3 confirmation\\(s\\)#cpicpingd: conversation 1: 300 bytes, 3 confirmation(s), deallocated#"
  "NOTDEF##cpicping: cmallc failed: return code 9#TP NOTDEF, user (none): no program here has named the TP (9)#"
  "MISSING#/nonexistent/cpicpingd#cpicping: cmallc failed: return code 10#TP MISSING: cannot start its program /nonexistent/cpicpingd: No such file or directory (10)#"
  "NOEXEC#$work/cpictcp.conf#cpicping: cmallc failed: return code 10#TP NOEXEC: cannot start its program $work/cpictcp.conf: Permission denied (10)#"
  "FOLDER#$work/run#cpicping: cmallc failed: return code 10#TP FOLDER: cannot start its program $work/run: Is a directory (10)#"
  "EXITS#/bin/true#cpicping: (cmsend|cmcfm) failed: return code 26#TP EXITS (program /bin/true, process#"
  "SLOW#/bin/sleep 4#cpicping: (cmsend|cmcfm) failed: return code 26#TP SLOW (program /bin/sleep, process#"
  "SECTP#$bin/cpicpingd SECTP 1#cpicping: cmallc failed: return code 6#TP SECTP, user (none): conversation security needs TLS, and it is off (6)#serving SECTP"
  "ABEND#$bin/started_tp exit#cpicping: (cmsend|cmcfm) failed: return code 17#started_tp: cmaccp: return code 0#"
  "KILLED#$bin/started_tp abort#cpicping: (cmsend|cmcfm) failed: return code 26#started_tp: cmaccp: return code 0#"
)

# A program that takes no conversation is given up after timeout handshake.
printf '%s\n' 'timeout handshake 2' 'secure SECTP' >>"$work/cpictcp.conf"
for row in "${rows[@]}"; do
  IFS='#' read -r tp program _ <<<"$row"
  [ -n "$program" ] && echo "tp $tp $program" >>"$work/cpictcp.conf"
done
chmod 600 "$work/cpictcp.conf"

CPICTCP_CONFIG=$work/cpictcp.conf CPICTCP_LOCAL_LU=ZEPNET.LUB "$bin/zepattach" >"$work/manager.out" 2>&1 &
manager=$!
if ! await_listener ZEPNET.LUB "$manager"; then
  fail "zepattach did not start listening: $(cat "$work/manager.out")"
  exit 1
fi

for row in "${rows[@]}"; do
  IFS='#' read -r tp _ client_expected manager_expected forbidden <<<"$row"
  client_out=$(run_on linux ZEPNET.LUA cpicping ZEPNET.LUB "$tp" 3 100 2>&1)
  grep -qxE -- "$client_expected" <<<"$client_out" ||
    fail "$tp: the client printed \"$client_out\", without \"$client_expected\""
  # The manager's side writes its line as the conversation ends there, which may follow the
  # client's end by a moment.
  for _ in $(seq $((limit * 10))); do
    grep -qF -- "$manager_expected" "$work/manager.out" && break
    sleep 0.1
  done
  expect "$work/manager.out" "$manager_expected"
  if [ -n "$forbidden" ] && grep -qF -- "$forbidden" "$work/manager.out"; then
    fail "$tp: the manager's side shows \"$forbidden\": $(cat "$work/manager.out")"
  fi
done
# The program that took no conversation in time is named with the reason.
expect "$work/manager.out" "did not take its conversation from"
expect "$work/manager.out" "within 2 s (timeout handshake)"
expect "$work/manager.out" "ended without taking its conversation from"

# Every started program has ended by now or soon will (sleep's 4 s): none is left a zombie.
zombies=
for _ in $(seq $((limit * 10))); do
  zombies=$(ps -o pid=,stat=,args= --ppid "$manager" | awk '$2 ~ /^Z/')
  running=$(ps -o pid= --ppid "$manager")
  [ -z "$zombies" ] && [ -z "$running" ] && break
  sleep 0.1
done
[ -z "$zombies" ] || fail "the manager left started programs unreaped: $zombies"
kill -0 "$manager" 2>/dev/null || fail "zepattach ended: $(cat "$work/manager.out")"

[ "$failed" = 0 ] && echo "passed: every attach case against the manager"
exit "$failed"
