#!/usr/bin/env bash
# A TP whose tp statement names a user runs as that user, so that it cannot read the private
# key the attach manager (zepattach) holds, on Linux and as root (skipped otherwise: only the
# superuser can switch users). One manager listens for ZEPNET.LUB; cpicping allocates from
# ZEPNET.LUA to each TP: a report that says which uid and groups it got and whether the key
# file opens for it, a ping partner that takes its conversation as nobody, the users the
# manager must refuse and a program that nobody may not run, each with the reason in its log.
#   tp_user_test.sh BIN     BIN: the folder of zepattach, cpicping, cpicpingd
set -u
bin=$1 linux_bin=$1
limit=60 # seconds any one program may take
if [ "$(id -u)" != 0 ]; then
  echo "skipped: only the superuser can start a TP as another user"
  exit 77
fi
if ! nobody_uid=$(id -u nobody 2>/dev/null); then
  echo "skipped: this system has no user nobody"
  exit 77
fi
for program in zepattach cpicping cpicpingd; do
  [ -x "$bin/$program" ] || { echo "no $program in $bin" >&2; exit 1; }
done

. "$(dirname "${BASH_SOURCE[0]}")/pair_common.sh"
manager=
stop_jobs() {
  [ -n "$manager" ] && kill -- "-$manager" 2>/dev/null
}
pair_begin tpuser

check_rows() { # check_rows LABEL MANAGER_OUTPUT CLIENT...: each of $rows, its TP pinged by the
  # client command CLIENT..., which prints the row's line, as the manager's output does its own
  local label=$1 output=$2 row tp client_expected manager_expected client_out _
  shift 2
  for row in "${rows[@]}"; do
    IFS='#' read -r tp client_expected manager_expected <<<"$row"
    client_out=$("$@" ZEPNET.LUB "$tp" 3 100 2>&1)
    grep -qxE -- "$client_expected" <<<"$client_out" ||
      fail "$tp$label: the client printed \"$client_out\", without \"$client_expected\""
    for _ in $(seq $((limit * 10))); do
      grep -qF -- "$manager_expected" "$output" && break
      sleep 0.1
    done
    expect "$output" "$manager_expected"
  done
}

await_file() { # await_file FILE: until FILE has something in it, or $limit seconds passed
  local _
  for _ in $(seq $((limit * 10))); do
    [ -s "$1" ] && break
    sleep 0.1
  done
}

# What nobody's programs run and read must be reachable for it: the folder passable, the
# configuration and the script readable; the key stays the manager's alone, as zepcert makes
# it; the report goes to a folder that only nobody may write.
chmod 711 "$work"
printf '%s\n' '-----BEGIN PRIVATE KEY-----' 'not a real key' '-----END PRIVATE KEY-----' >"$work/lub.key"
chmod 600 "$work/lub.key"
mkdir -m 755 "$work/tp"
cat >"$work/tp/report.sh" <<'SCRIPT'
# report.sh KEY OUT: who this program runs as, and whether KEY opens for it
id -u >"$2/uid"
id -G >"$2/groups"
if cat "$1" >/dev/null 2>&1; then echo readable; else echo unreadable; fi >"$2/key"
SCRIPT
chmod 644 "$work/tp/report.sh"
# A program that root may run and nobody may not: its start fails only after the switch.
printf '#!/bin/sh\nexit 0\n' >"$work/tp/closed.sh"
chmod 700 "$work/tp/closed.sh"
mkdir -m 700 "$work/out"
chown nobody "$work/out"

cat >>"$work/cpictcp.conf" <<CONF
timeout handshake 2
tp REPORT as nobody /bin/sh $work/tp/report.sh $work/lub.key $work/out
tp GHOST as zep-no-such-user /bin/true
tp ZERO as 0 /bin/true
tp CLOSED as nobody $work/tp/closed.sh
tp ASROOT /bin/true
CONF
# The ping partner as nobody, where nobody can run the programs of this build.
ping_as_nobody=
if su nobody -s /bin/sh -c "test -x '$bin/cpicpingd' && test -r '$bin/libcpictcp.so'" 2>/dev/null; then
  ping_as_nobody=1
  echo "tp PINGU as nobody $bin/cpicpingd PINGU 1" >>"$work/cpictcp.conf"
else
  echo "note: nobody cannot run the programs in $bin; the ping partner as nobody is left out"
fi
chmod 644 "$work/cpictcp.conf"

CPICTCP_CONFIG=$work/cpictcp.conf CPICTCP_LOCAL_LU=ZEPNET.LUB "$bin/zepattach" >"$work/manager.out" 2>&1 &
manager=$!
if ! await_listener ZEPNET.LUB "$manager"; then
  fail "zepattach did not start listening: $(cat "$work/manager.out")"
  exit 1
fi

# Only the TP that names no user is warned of, with how to name one.
expect "$work/manager.out" "warning: TP ASROOT names no user, so its program /bin/true runs as root"
expect "$work/manager.out" "(tp ASROOT as <user> /bin/true ...)"
if grep -qE "warning: TP (REPORT|GHOST|ZERO|CLOSED|PINGU) " "$work/manager.out"; then
  fail "a TP that names its user is warned of: $(cat "$work/manager.out")"
fi

# TP # what the client prints (an extended regular expression for the whole line) # a line of
# the manager's side
rows=(
  "REPORT#cpicping: (cmsend|cmcfm) failed: return code 26#TP REPORT (program /bin/sh, process"
  "GHOST#cpicping: cmallc failed: return code 10#TP GHOST: cannot start its program /bin/true as user zep-no-such-user: user zep-no-such-user is not in the local user database (10)"
  "ZERO#cpicping: cmallc failed: return code 10#TP ZERO: cannot start its program /bin/true as user 0: user 0 is uid 0: a TP runs as the superuser only where its tp statement says \`as root\` (10)"
  "CLOSED#cpicping: cmallc failed: return code 10#TP CLOSED: cannot start its program $work/tp/closed.sh as user nobody: cannot run the program as uid $nobody_uid: Permission denied (10)"
)
[ -n "$ping_as_nobody" ] &&
  rows+=("PINGU#cpicping: done, 3 confirmation\\(s\\)#cpicpingd: conversation 1: 300 bytes, 3 confirmation(s), deallocated")
check_rows "" "$work/manager.out" run_on linux ZEPNET.LUA cpicping

# The report: nobody's uid and groups, none of root's, and the key closed to it.
await_file "$work/out/key"
[ "$(cat "$work/out/uid" 2>/dev/null)" = "$nobody_uid" ] ||
  fail "REPORT ran as uid $(cat "$work/out/uid" 2>/dev/null), not nobody's $nobody_uid"
[ "$(cat "$work/out/groups" 2>/dev/null)" = "$(id -G nobody)" ] ||
  fail "REPORT ran in groups $(cat "$work/out/groups" 2>/dev/null), not nobody's $(id -G nobody)"
[ "$(cat "$work/out/key" 2>/dev/null)" = unreadable ] ||
  fail "REPORT found the key file $(cat "$work/out/key" 2>/dev/null)"
kill -0 "$manager" 2>/dev/null || fail "zepattach ended: $(cat "$work/manager.out")"
stop_group "$manager"
manager=

# A manager that is not the superuser starts a TP as its own user only, and says why it
# refuses any other: it runs as nobody here, with a folder of nobody's for its address.
if [ -n "$ping_as_nobody" ]; then
  mkdir -m 700 "$work/nobody" "$work/out2"
  chown nobody "$work/nobody" "$work/out2"
  cat >"$work/nobody.conf" <<CONF
rundir nobody
tls off
lu ZEPNET.LUA
lu ZEPNET.LUB
timeout handshake 2
tp SELF as nobody /bin/sh $work/tp/report.sh $work/lub.key $work/out2
tp OTHER as root /bin/true
CONF
  chmod 644 "$work/nobody.conf"
  as_nobody() { # as_nobody [VAR=VALUE...] PROGRAM ARGS...: as nobody, with the second file
    runuser -u nobody -- env CPICTCP_CONFIG="$work/nobody.conf" LD_LIBRARY_PATH="${LD_LIBRARY_PATH-}" "$@"
  }
  as_nobody CPICTCP_LOCAL_LU=ZEPNET.LUB "$bin/zepattach" >"$work/nobody.out" 2>&1 &
  manager=$!
  for _ in $(seq $((limit * 10))); do
    [ -s "$work/nobody/ZEPNET.LUB.addr" ] && break
    kill -0 "$manager" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$work/nobody/ZEPNET.LUB.addr" ]; then
    fail "zepattach as nobody did not start listening: $(cat "$work/nobody.out")"
    exit 1
  fi
  rows=(
    "SELF#cpicping: (cmsend|cmcfm) failed: return code 26#TP SELF (program /bin/sh, process"
    "OTHER#cpicping: cmallc failed: return code 10#TP OTHER: cannot start its program /bin/true as user root: this process runs as uid $nobody_uid, not as the superuser, and cannot switch to user root (uid 0): start it as root, or as that user (10)"
  )
  check_rows " (manager as nobody)" "$work/nobody.out" \
    as_nobody CPICTCP_LOCAL_LU=ZEPNET.LUA timeout "$limit" "$bin/cpicping"
  await_file "$work/out2/key"
  [ "$(cat "$work/out2/uid" 2>/dev/null)" = "$nobody_uid" ] ||
    fail "SELF ran as uid $(cat "$work/out2/uid" 2>/dev/null), not nobody's $nobody_uid"
  if grep -qF "warning:" "$work/nobody.out"; then
    fail "a manager that is not the superuser warns: $(cat "$work/nobody.out")"
  fi
fi

[ "$failed" = 0 ] && echo "passed: TPs run as the user they name, and the others are refused"
exit "$failed"
