#!/usr/bin/env bash
# The APPC sample programs (samples/appc), each client with its partner over the TCP/IP
# provider, on each system: what both sides print must be what CPI-C has them see. The partner
# is started for the attach by the attach manager (zepattach) from a tp line, as a stack starts
# a program for an attach; in the pair marked "by hand" it runs by hand instead, naming its TP
# with cmsltp, as the daemons still can.
#   appc_samples_test.sh "" "" LINUX_BIN           Linux client against the Linux partner
#   appc_samples_test.sh WIN_BIN RUNNER LINUX_BIN  the same and every pair with a Windows side
#                                                  (under Wine, through RUNNER); exit 77 (skipped)
#                                                  when LINUX_BIN lacks the Linux programs
set -u
win_bin=$1 runner=$2 linux_bin=$3
limit=120 # seconds any one program may take; Wine starts slowly on a busy machine

# TP | partner program and its words | client program and arguments | a line the client prints |
# a line the partner prints. A client with -wait is killed once it has printed its line.
rows=(
  "CPICPINGD|cpicpingd|cpicping ZEPNET.LUB CPICPINGD 3 100|cpicping: done, 3 confirmation(s)|cpicpingd: conversation 1: 300 bytes, 3 confirmation(s), deallocated"
  "SENDTP|cpicrecv|cpicsend ZEPNET.LUB SENDTP one two three|cpicsend: 3 record(s) sent and confirmed, conversation deallocated|cpicrecv: deallocated, confirmed"
  "SENDTP|cpicrecv|cpicsend ZEPNET.LUB SENDTP one two three|cpicsend: 3 record(s) sent and confirmed, conversation deallocated|cpicrecv: record: three"
  "SENDTP|cpicrecv|cpicsend ZEPNET.LUB SENDTP -exit last|cpicsend: 1 record(s) sent, ending without deallocating|cpicrecv: ended: return code 17"
  "SENDTP|cpicrecv|cpicsend ZEPNET.LUB SENDTP -wait last|cpicsend: 1 record(s) sent, ending without deallocating|cpicrecv: ended: return code 26"
  "ASKTP|cpicanswer|cpicask ZEPNET.LUB ASKTP why?|cpicask: answer: yes|cpicanswer: answered and deallocated"
  "ASKTP|cpicanswer|cpicask ZEPNET.LUB ASKTP hello|cpicask: the partner refused the question (Send_Error, return code 22)|cpicanswer: refused with Send_Error"
  "ASKTP|cpicanswer|cpicask ZEPNET.LUB ASKTP hello|cpicask: answer: not a question: hello|cpicanswer: question: hello"
)

for program in cpicping cpicpingd cpicsend cpicrecv cpicask cpicanswer zepattach; do
  if [ ! -x "$linux_bin/$program" ]; then
    echo "no Linux $program in $linux_bin (build the linux preset first); skipped"
    exit 77
  fi
done
pairs=(linux-linux "linux-linux by hand")
[ -n "$win_bin" ] && pairs+=(windows-linux linux-windows windows-windows)

. "$(dirname "${BASH_SOURCE[0]}")/pair_common.sh"
partner= client=
stop_jobs() {
  [ -n "$partner" ] && kill -- "-$partner" 2>/dev/null
  [ -n "$client" ] && kill -KILL -- "-$client" 2>/dev/null
}
pair_begin appc

# A started program has timeout handshake to take its conversation; a program Wine starts on a
# busy machine may need longer than the default, and the rows test what it does, not how fast.
echo 'timeout handshake 60' >>"$work/cpictcp.conf"
cp "$work/cpictcp.conf" "$work/base.conf"
# The partner's program as the tp line of its side names it: an absolute path of that system.
program_path() { # program_path linux|windows PROGRAM
  if [ "$1" = linux ]; then
    echo "$linux_bin/$2"
  else
    echo "Z:$(tr / '\\' <<<"$win_bin/$2.exe")"
  fi
}

for pair in "${pairs[@]}"; do
  sides=${pair%% *}
  client_side=${sides%-*} partner_side=${sides#*-}
  managed=true
  [[ $pair == *" by hand" ]] && managed=false
  cp "$work/base.conf" "$work/cpictcp.conf"
  for tp in CPICPINGD:cpicpingd SENDTP:cpicrecv ASKTP:cpicanswer; do
    echo "tp ${tp%%:*} $(program_path "$partner_side" "${tp#*:}")" >>"$work/cpictcp.conf"
  done
  for row in "${rows[@]}"; do
    IFS='|' read -r tp partner_program client_command client_expected partner_expected <<<"$row"
    rm -f "$work/run/"*
    failures_before=$failures
    if $managed; then
      # Without run_on's time limit, whose timeout would take it out of the job's process group:
      # the manager runs until stop_group below stops it with what it started.
      start_on "$partner_side" ZEPNET.LUB zepattach >"$work/partner.out" 2>&1 &
      partner_command="zepattach starting $partner_program"
    else
      run_on "$partner_side" ZEPNET.LUB "$partner_program" "$tp" >"$work/partner.out" 2>&1 &
      partner_command="$partner_program $tp"
    fi
    partner=$!
    if ! await_listener ZEPNET.LUB "$partner"; then
      fail "$pair, $client_command: $partner_command did not start listening: $(cat "$work/partner.out")"
      stop_group "$partner"
      partner=
      show_traces
      continue
    fi
    if [[ $client_command == *" -wait "* ]]; then
      # Its input stays open until it is killed, with nothing between the kill and the program.
      # shellcheck disable=SC2086
      start_on "$client_side" ZEPNET.LUA $client_command >"$work/client.out" 2>&1 < <(sleep "$limit") &
      client=$!
      for _ in $(seq $((limit * 10))); do
        grep -q "ending without deallocating" "$work/client.out" && break
        kill -0 "$client" 2>/dev/null || break
        sleep 0.1
      done
      stop_group "$client" KILL
      client=
      client_out=$(tr -d '\r' <"$work/client.out")
    else
      # shellcheck disable=SC2086
      client_out=$(run_on "$client_side" ZEPNET.LUA $client_command 2>&1 | tr -d '\r')
    fi
    if $managed; then
      # The manager runs until stopped: once the started partner has printed its line (or the
      # time is up), it is stopped with what it started.
      for _ in $(seq $((limit * 10))); do
        grep -qxF -- "$partner_expected" <(tr -d '\r' <"$work/partner.out") && break
        sleep 0.1
      done
      stop_group "$partner"
    else
      wait "$partner" 2>/dev/null
    fi
    partner=
    partner_out=$(tr -d '\r' <"$work/partner.out")
    grep -qxF -- "$client_expected" <<<"$client_out" ||
      fail "$pair, $client_command: the client printed \"$client_out\", without \"$client_expected\""
    grep -qxF -- "$partner_expected" <<<"$partner_out" ||
      fail "$pair, $client_command: the partner printed \"$partner_out\", without \"$partner_expected\""
    # What each side's provider did, for a row that failed; each side's log is in what it printed.
    if [ "$failures" = "$failures_before" ]; then rm -f "$work/trace/"*; else show_traces; fi
  done
done

[ "$failed" = 0 ] && echo "passed: every sample pair in ${pairs[*]}"
exit "$failed"
