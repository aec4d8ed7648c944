#!/usr/bin/env bash
# Every way a host ends a conversation, with each provider on each side: the host
# (tests/ending_host.c) allocates to the echo responder, has one segment echoed and ends as a row
# of the table says; both sides must then see the same outcome whichever system either runs on.
#   endings_test.sh "" "" LINUX_BIN           Linux host against the Linux responder
#   endings_test.sh WIN_BIN RUNNER LINUX_BIN  the same and every pair with a Windows side (under
#                                             Wine, through RUNNER); exit 77 (skipped) when
#                                             LINUX_BIN lacks the Linux programs
# Each row runs several times in each pair, since a fault of this kind shows in some runs only.
set -u
win_bin=$1 runner=$2 linux_bin=$3
limit=120   # seconds any one program may take; Wine starts slowly on a busy machine
rounds=4

# ending | what the release returns to the host | the responder's line for the conversation
rows=(
  "close|release returned 0|1 segment(s) echoed, 64 bytes, received in 1 piece(s); closing segment received; released with cmsdt and cmdeal, code 0 (CM_OK)"
  "close-flush|release returned 0|1 segment(s) echoed, 64 bytes, received in 1 piece(s); closing segment received; released with cmsdt and cmdeal, code 0 (CM_OK)"
  "deallocate|release returned 0|failed after 1 segment(s): cciLu62Receive failed: CCI_RC_RECEIVE_FAILED; partner deallocated; release issued no verb"
  "abend|release returned 0|failed after 1 segment(s): cciLu62Receive failed: CCI_RC_COMMS_ERROR; released with cmsdt and cmdeal, code 24 (CM_PROGRAM_PARAMETER_CHECK)"
)

if [ ! -x "$linux_bin/ending_host" ] || [ ! -x "$linux_bin/zepecho" ]; then
  echo "no Linux ending_host and zepecho in $linux_bin (build the linux preset first); skipped"
  exit 77
fi
pairs=(linux-linux)
[ -n "$win_bin" ] && pairs+=(windows-linux linux-windows windows-windows)

. "$(dirname "${BASH_SOURCE[0]}")/pair_common.sh"
responder=
stop_jobs() {
  [ -n "$responder" ] && kill -- "-$responder" 2>/dev/null
}
pair_begin endings

for pair in "${pairs[@]}"; do
  host_side=${pair%-*} responder_side=${pair#*-}
  conversations=$((rounds * ${#rows[@]}))
  rm -f "$work/run/"*
  run_on "$responder_side" ZEPNET.LUB zepecho -n "$conversations" \
    >"$work/echo.out" 2>"$work/echo.err" &
  responder=$!
  if ! await_listener ZEPNET.LUB "$responder"; then
    fail "$pair: the responder did not start listening: $(cat "$work/echo.err")"
    continue
  fi
  number=0
  for round in $(seq "$rounds"); do
    for row in "${rows[@]}"; do
      IFS='|' read -r ending host_expected _ <<<"$row"
      number=$((number + 1))
      got=$(run_on "$host_side" ZEPNET.LUA ending_host ZEPNET.LUB ZEPECHO "$ending" 2>&1 | tr -d '\r')
      [ "$got" = "$host_expected" ] ||
        fail "$pair, $ending (round $round): the host saw \"$got\", not \"$host_expected\""
    done
  done
  wait "$responder"
  responder=
  number=0
  for round in $(seq "$rounds"); do
    for row in "${rows[@]}"; do
      IFS='|' read -r ending _ responder_expected <<<"$row"
      number=$((number + 1))
      # The line without its time: "... zepecho: conversation N with ZEPNET.LUA[:] WHAT" (and
      # without the carriage return a Windows program ends it with).
      line=$(cat "$work/echo.out" "$work/echo.err" | tr -d '\r' |
        sed -n "s/^.* zepecho: conversation $number with ZEPNET\.LUA:\{0,1\} //p")
      [ "$line" = "$responder_expected" ] ||
        fail "$pair, $ending (round $round): the responder saw \"$line\", not \"$responder_expected\""
    done
  done
  grep -qF "done: $conversations conversation(s) served" "$work/echo.out" "$work/echo.err" ||
    fail "$pair: the responder did not serve $conversations conversations: $(cat "$work/echo.err")"
done

[ "$failed" = 0 ] && echo "passed: every ending alike in ${pairs[*]}"
exit "$failed"
