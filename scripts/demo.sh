#!/usr/bin/env bash
# The main job (`make demo`): two processes converse through the module over the TCP/IP CPI-C
# provider. It installs what is missing, builds the linux preset's tools, writes a configuration
# for two LUs on the loopback address, starts the echo responder as one LU, runs the ping client
# as the other with a few segment sizes up to the largest, and stops the responder. It exits 0
# only if every run ended cleanly on both sides.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh

cmake --preset linux
cmake --build --preset linux --target zepecho zepping zepcert cpictcp

bin="$PWD/build/linux/bin"
demo="$PWD/build/linux/demo"
responder_lu=ZEPNET.LUB
client_lu=ZEPNET.LUA
# The run folder and the keys are this user's alone: the provider refuses a run folder that
# others may write to.
mkdir -p -m 700 "$demo" "$demo/run"
chmod 700 "$demo" "$demo/run"
rm -f "$demo/run/"*.addr
rm -rf "$demo/keys"
mkdir -m 700 "$demo/keys"

# Each LU gets a key and a self-signed certificate; the lines zepcert prints name them and pin
# the certificate, so that each side checks it reached the LU it named before anything is sent.
"$bin/zepcert" -o "$demo/keys" "$client_lu" >"$demo/tls.conf"
"$bin/zepcert" -o "$demo/keys" "$responder_lu" >>"$demo/tls.conf"

# Both LUs listen on port 0, so the system picks free ports; an LU publishes the port it got in
# run/<lu>.addr, where its partners look it up. TLS is on, as it is unless the file says
# otherwise.
cat >"$demo/cpictcp.conf" <<EOF
# Written by make demo: two LUs on the loopback address, TLS between them.
rundir run
lu $client_lu
lu $responder_lu
sidest ECHODEST $responder_lu #INTER ZEPECHO
EOF
cat "$demo/tls.conf" >>"$demo/cpictcp.conf"
export CPICTCP_CONFIG="$demo/cpictcp.conf"

echo "demo: configuration $CPICTCP_CONFIG"
CPICTCP_LOCAL_LU=$responder_lu "$bin/zepecho" >"$demo/zepecho.log" 2>&1 &
responder=$!
trap 'kill "$responder" 2>/dev/null || true' EXIT

# The responder's LU listens once its first acceptance has named the TP.
for _ in $(seq 200); do
  [ -e "$demo/run/$responder_lu.addr" ] && break
  if ! kill -0 "$responder" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ ! -e "$demo/run/$responder_lu.addr" ]; then
  echo "demo: the echo responder did not start" >&2
  cat "$demo/zepecho.log" >&2
  exit 1
fi
echo "demo: echo responder (pid $responder) is $responder_lu at $(cat "$demo/run/$responder_lu.addr")"

failed=0
run_ping() {
  echo
  echo "demo: zepping $*"
  CPICTCP_LOCAL_LU=$client_lu "$bin/zepping" "$@" || failed=1
}
run_ping -p "$responder_lu" -s 8 -i 5
run_ping -p "$responder_lu" -s 256 -i 5
run_ping -p "$responder_lu" -s 4096 -i 5
run_ping -p "$responder_lu" -s 32762 -i 5
run_ping -d ECHODEST -s 32762 -i 3 -k 4

echo
kill -TERM "$responder"
status=0
wait "$responder" || status=$?
trap - EXIT
echo "demo: echo responder's log"
sed 's/^/  /' "$demo/zepecho.log"
[ "$status" = 0 ] || failed=1

echo
if [ "$failed" = 0 ]; then
  echo "demo: passed: every echo checked, both sides ended cleanly"
else
  echo "demo: FAILED" >&2
fi
exit "$failed"
