#!/usr/bin/env bash
# Builds the host in this folder outside the repository's build, from an installed prefix only,
# and lets it converse through the TCP/IP provider:
#
#   consumer_test.sh cmake     PREFIX WORK CC        find_package; the host allocates to zepecho
#   consumer_test.sh pkgconfig PREFIX WORK CC        pkg-config and one compiler command line
#   consumer_test.sh subdir    SOURCE WORK CC        the module's sources added with
#       add_subdirectory: the host builds against the same target names, and nothing but the
#       shipped libraries is built with it (no tests, tools, benchmarks, fuzz targets, test
#       providers)
#   consumer_test.sh wine      PREFIX WORK CC TOOLCHAIN RUNNER
#       the Windows bundle's contents: the host built with the cross toolchain and find_package
#       accepts, the same host linked by one command line against the Microsoft-format import
#       library allocates, both under Wine (RUNNER) with the DLLs beside them
#   consumer_test.sh readme    PREFIX WORK CC        the host of README.md, taken from it as it
#       stands, built with pkg-config and one compiler command line; it converses with zepecho
#   consumer_test.sh msvc      PREFIX WORK CLANG LLD_LINK MINGW_LIB RUNNER
#       the same host compiled by clang in Microsoft mode and linked by lld-link against the
#       bundle's Microsoft-format import libraries (.lib) alone, with mingw-w64's import libraries
#       of msvcrt.dll and kernel32.dll (in MINGW_LIB) standing in for a Windows SDK; it converses
#       under Wine with the bundle's zepecho.exe
#
# WORK is emptied first. A watchdog ends any wait for the responder after 120 seconds.
set -euo pipefail

usage() {
  echo "usage: $0 cmake|pkgconfig|subdir|readme PREFIX WORK CC" \
    "| wine PREFIX WORK CC TOOLCHAIN RUNNER | msvc PREFIX WORK CLANG LLD_LINK MINGW_LIB RUNNER" >&2
  exit 2
}
[ $# -ge 4 ] || usage
mode=$1 prefix=$(cd "$2" && pwd) work=$3 cc=$4
source_dir=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work/run"
work=$(cd "$work" && pwd)
# Plain TCP on loopback: the Windows provider has no TLS, and TLS is not what this test is about.
printf '%s\n' 'rundir run' 'tls off' 'lu ZEPNET.HOST' 'lu ZEPNET.ECHO' >"$work/cpictcp.conf"
export CPICTCP_CONFIG=$work/cpictcp.conf
unset CPICTCP_TRACE CPICTCP_LOCAL_LU

responder=""
cleanup() {
  if [ -n "$responder" ] && kill -0 "$responder" 2>/dev/null; then kill "$responder" || true; fi
}
trap cleanup EXIT

# Waits until the responder's LU has published its address, as it does once it accepts.
wait_for_responder() {
  local deadline=$((SECONDS + 120))
  until [ -s "$work/run/ZEPNET.ECHO.addr" ]; do
    kill -0 "$responder" 2>/dev/null || { echo "FAIL: the responder ended early" >&2; exit 1; }
    [ "$SECONDS" -lt "$deadline" ] || { echo "FAIL: the responder never listened" >&2; exit 1; }
    sleep 0.1
  done
}

# The C block of README.md's section on how a host uses the module, as it stands.
readme_host() { # readme_host OUT
  awk '/^## How a host uses it$/ { section = 1; next }
       section && /^```c$/ { code = 1; next }
       code && /^```$/ { done = 1; exit }
       code { print }
       END { exit done ? 0 : 1 }' "$source_dir/../../README.md" >"$1" ||
    { echo "FAIL: README.md has no host in its section on how a host uses the module" >&2; exit 1; }
}

# Runs "$@" as the allocating host against the responder started before, then checks that both
# ended well.
converse() {
  wait_for_responder
  CPICTCP_LOCAL_LU=ZEPNET.HOST "$@"
  local status=0
  wait "$responder" || status=$?
  responder=""
  [ "$status" = 0 ] || { echo "FAIL: the responder exited with $status" >&2; exit 1; }
}

# The installed library folder, lib or lib/<triplet> as the Debian packages have it, into libdir
# (the stand-ins are in its private folder zepcc62a), and pkg-config pointed at it.
use_pkgconfig() {
  libdir=$(dirname "$(dirname "$(find "$prefix/lib" -name zepcc62a.pc -print -quit)")")
  export PKG_CONFIG_PATH=$libdir/pkgconfig
}

case $mode in
  subdir)
    [ $# = 4 ] || usage
    cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_BUILD_TYPE=Release -DZEPCC62A_SOURCE_DIR="$prefix" >"$work/configure.log" ||
      { cat "$work/configure.log" >&2; exit 1; }
    targets=$(ninja -C "$work/build" -t targets all)
    for target in zepcc62a zepxcs2 zepcmema cpictcp cpicbr zephost; do
      grep -q "^$target:" <<<"$targets" || { echo "FAIL: no target $target" >&2; exit 1; }
    done
    extra=$(grep -E '^(cpicscr|cpicstd|cpicns.|zep_test_support|zepecho|zepping|zepdiag|[a-z_]+_(test|fuzzer)|bench_[a-z_]+):' <<<"$targets" || true)
    [ -z "$extra" ] || { echo "FAIL: add_subdirectory builds $extra" >&2; exit 1; }
    cmake --build "$work/build" --target zephost
    echo "OK: $mode"
    exit 0
    ;;
  cmake | pkgconfig)
    [ $# = 4 ] || usage
    if [ "$mode" = cmake ]; then
      cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" ||
        { cat "$work/configure.log" >&2; exit 1; }
      cmake --build "$work/build"
      host=$work/build/zephost
    else
      use_pkgconfig
      # shellcheck disable=SC2046 # the flags are meant to split
      "$cc" -std=c99 -Wall -Wextra -Werror -o "$work/zephost" "$source_dir/host.c" \
        $(pkg-config --cflags --libs zepcc62a zepcmema) \
        -Wl,-rpath,"$libdir" -Wl,-rpath,"$libdir/zepcc62a"
      host=$work/zephost
    fi
    CPICTCP_LOCAL_LU=ZEPNET.ECHO "$prefix/bin/zepecho" -n 1 -q &
    responder=$!
    converse "$host" alloc ZEPNET.ECHO ZEPECHO
    ;;
  wine)
    [ $# = 6 ] || usage
    toolchain=$5 runner=$6
    cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -Dzepcc62a_DIR="$prefix/lib/cmake/zepcc62a" \
      >"$work/configure.log" || { cat "$work/configure.log" >&2; exit 1; }
    cmake --build "$work/build"
    "$cc" -std=c99 -Wall -Wextra -Werror -static -o "$work/zephost-msvc.exe" \
      "$source_dir/host.c" -I "$prefix/include" "$prefix/lib/ZEPCC62A.lib" \
      "$prefix/lib/libZEPCMEMA.dll.a"
    # A Windows program finds the DLLs it imports, and the module the provider, in its folder.
    cp "$prefix"/bin/*.dll "$work/build/zephost.exe" "$work/"
    CPICTCP_CONFIG="Z:$(tr / '\\' <<<"$work/cpictcp.conf")"
    CPICTCP_LOCAL_LU=ZEPNET.ECHO "$runner" "$work/zephost.exe" accept ZEPECHO &
    responder=$!
    converse "$runner" "$work/zephost-msvc.exe" alloc ZEPNET.ECHO ZEPECHO
    ;;
  readme)
    [ $# = 4 ] || usage
    readme_host "$work/host.c"
    use_pkgconfig
    # shellcheck disable=SC2046 # the flags are meant to split
    "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/host" "$work/host.c" \
      $(pkg-config --cflags --libs zepcc62a zepcmema) \
      -Wl,-rpath,"$libdir" -Wl,-rpath,"$libdir/zepcc62a"
    CPICTCP_LOCAL_LU=ZEPNET.ECHO "$prefix/bin/zepecho" -n 1 -q &
    responder=$!
    converse "$work/host" ZEPNET.ECHO >"$work/host.out"
    grep -qx "host: 22 bytes echoed by ZEPNET.ECHO" "$work/host.out" ||
      { echo "FAIL: the host printed: $(cat "$work/host.out")" >&2; exit 1; }
    ;;
  msvc)
    [ $# = 7 ] || usage
    lld_link=$5 mingw_lib=$6 runner=$7
    readme_host "$work/host.c"
    # mingw-w64's C headers, with its own printf family turned off so that the calls go to
    # msvcrt.dll as with Microsoft's headers.
    flags=(--target=i686-pc-windows-msvc -std=c99 -Wall -Wextra -Werror
      -D__USE_MINGW_ANSI_STDIO=0 -isystem "$(dirname "$mingw_lib")/include" -I "$prefix/include")
    "$cc" "${flags[@]}" -c "$work/host.c" -o "$work/host.obj"
    "$cc" "${flags[@]}" -c "$source_dir/msvc_start.c" -o "$work/msvc_start.obj"
    # The module's and the host services' import libraries only: the one a library would lack
    # (ZEPCMEMA.lib, for ccxFreeMem) fails the link. mingw-w64's import objects carry no table
    # of safe exception handlers, hence /safeseh:no.
    "$lld_link" /nologo /machine:x86 /subsystem:console /safeseh:no /out:"$work/host.exe" \
      "$work/host.obj" "$work/msvc_start.obj" "$prefix/lib/ZEPCC62A.lib" \
      "$prefix/lib/ZEPCMEMA.lib" "$prefix/lib/ZEPXCS2.lib" \
      "$mingw_lib/libmsvcrt.a" "$mingw_lib/libkernel32.a"
    # As the bundle's note says: the DLLs go beside the program.
    cp "$prefix"/bin/*.dll "$work/"
    CPICTCP_CONFIG="Z:$(tr / '\\' <<<"$work/cpictcp.conf")"
    CPICTCP_LOCAL_LU=ZEPNET.ECHO "$runner" "$prefix/bin/zepecho.exe" -n 1 -q &
    responder=$!
    converse "$runner" "$work/host.exe" ZEPNET.ECHO >"$work/host.out"
    tr -d '\r' <"$work/host.out" | grep -qx "host: 22 bytes echoed by ZEPNET.ECHO" ||
      { echo "FAIL: the host printed: $(cat "$work/host.out")" >&2; exit 1; }
    ;;
  *) usage ;;
esac
echo "OK: $mode"
