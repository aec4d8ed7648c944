#!/usr/bin/env bash
# Checks an installed prefix (or the Windows bundle's contents), as a host would find it:
#
#   check_install.sh elf PREFIX EXPORTS READELF NM
#   check_install.sh pe  PREFIX EXPORTS OBJDUMP LLVM_NM [DLL=LIST]...
#
# elf: every installed ELF binary's RUNPATH (or RPATH) holds only $ORIGIN-relative folders, and
#      every one that needs a library of the package has one; the installed module's export table
#      is exactly EXPORTS; every installed program's --version prints the installed header's
#      version and has a manual page, as the configuration file does; the headers are all in
#      include/zepcc62a and the stand-ins and providers in the private folder zepcc62a beside the
#      module (lib, or lib/<triplet> as the Debian packages have it).
# pe:  the installed ZEPCC62A.dll's export table is exactly EXPORTS; the Microsoft-format import
#      library ZEPCC62A.lib is i386 and imports exactly those names, functions with a call thunk,
#      variables without one, and its .def file is installed beside it; the same for each other
#      DLL=LIST given (the host-service libraries, whose export lists are LIST); every program
#      and the configuration file have a manual page as text in doc/.
set -euo pipefail

[ $# -ge 5 ] || { echo "usage: $0 elf|pe PREFIX EXPORTS TOOL1 TOOL2 [DLL=LIST]..." >&2; exit 2; }
format=$1 prefix=$2 exports=$3 tool1=$4 tool2=$5
shift 5
libraries=("ZEPCC62A=$exports" "$@")
here=$(cd "$(dirname "$0")" && pwd)
check_exports=$here/../check_exports.sh
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

expected_names() {
  grep -v '^[[:space:]]*#' "$exports" | awk 'NF { print $1, $2 }' | LC_ALL=C sort
}

case $format in
  elf)
    found=0
    while IFS= read -r -d '' file; do
      [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
      case $file in *.debug) continue ;; esac
      found=$((found + 1))
      dynamic=$("$tool1" -d "$file" 2>/dev/null || true)
      paths=$(sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' <<<"$dynamic")
      if grep -q 'Shared library: \[libzep' <<<"$dynamic" && [ -z "$paths" ]; then
        fail "$file needs a library of the package but has no RUNPATH"
      fi
      IFS=: read -ra entries <<<"$paths"
      for entry in "${entries[@]}"; do
        case $entry in
          '$ORIGIN' | '$ORIGIN/'*) ;;
          *) fail "$file: RUNPATH entry '$entry' is not relative to \$ORIGIN" ;;
        esac
      done
    done < <(find "$prefix" -type f -print0)
    [ "$found" -gt 0 ] || fail "no ELF binary under $prefix"
    version=$(sed -n 's/^#define ZEPCC62A_VERSION_STRING "\(.*\)"$/\1/p' \
      "$prefix/include/zepcc62a/zepcc62a_version.h")
    [ -n "$version" ] || fail "no ZEPCC62A_VERSION_STRING in the installed zepcc62a_version.h"
    for program in "$prefix"/bin/*; do
      case $program in *.debug) continue ;; esac
      [ -x "$program" ] || continue
      printed=$("$program" --version 2>&1 </dev/null || true)
      grep -qF " $version" <<<"$printed" ||
        fail "$(basename "$program") --version printed '$printed', not version $version"
      [ -s "$prefix/share/man/man1/$(basename "$program").1.gz" ] ||
        fail "$(basename "$program") has no manual page"
    done
    [ -s "$prefix/share/man/man5/cpictcp.conf.5.gz" ] ||
      fail "the configuration file has no manual page"
    # Only the package's own folder holds headers, and only the module is a public library;
    # the stand-ins and providers live in the private folder beside it.
    stray=$(find "$prefix/include" -maxdepth 1 -type f)
    [ -z "$stray" ] || fail "headers outside include/zepcc62a: $stray"
    # lib, or lib/<triplet> as the Debian packages have it.
    libdir=$(dirname "$(find "$prefix/lib" -name 'libzepcc62a.so.*' -print -quit)")
    for private in libzepxcs2.so libzepcmema.so libcpictcp.so libcpicbr.so; do
      [ -f "$libdir/zepcc62a/$private" ] || fail "no $private in $libdir/zepcc62a"
      [ ! -e "$libdir/$private" ] || fail "$private is in the public folder $libdir"
    done
    module=$(find "$prefix" -type f -name 'libzepcc62a.so.*' ! -name '*.debug' | head -n 1)
    if [ -z "$module" ]; then
      fail "no installed libzepcc62a.so.*"
    else
      bash "$check_exports" --format elf --tool "$tool2" --exports "$exports" "$module" ||
        fail "the installed module's exports"
    fi
    ;;
  pe)
    bash "$check_exports" --format pe --tool "$tool1" --exports "$exports" \
      --import ZEPXCS2.dll --import ZEPCMEMA.dll "$prefix/bin/ZEPCC62A.dll" ||
      fail "the installed module's exports"
    # The manual pages as text, since Windows has no man.
    for program in "$prefix"/bin/*.exe; do
      [ -e "$program" ] || continue
      [ -s "$prefix/doc/$(basename "$program" .exe).1.txt" ] ||
        fail "$(basename "$program") has no manual page in doc/"
    done
    [ -s "$prefix/doc/cpictcp.conf.5.txt" ] || fail "no doc/cpictcp.conf.5.txt"
    for row in "${libraries[@]}"; do
      dll=${row%%=*} exports=${row#*=}
      lib=$prefix/lib/$dll.lib
      [ -f "$prefix/lib/$dll.def" ] || fail "no $dll.def in $prefix/lib"
      if ! symbols=$("$tool2" "$lib" 2>&1); then
        fail "$tool2 cannot read $lib: $symbols"
        continue
      fi
      # i386 names carry a leading underscore; a function has its thunk (T _name) beside the
      # import pointer (__imp__name), a variable only the pointer.
      actual=$(awk 'NF < 2 { next }
                    $NF ~ /^__imp__/ { name = substr($NF, 8); imp[name] = 1 }
                    $(NF-1) == "T" && $NF ~ /^_[^_]/ { thunk[substr($NF, 2)] = 1 }
                    END { for (n in imp) print n, (n in thunk) ? "function" : "data" }' \
               <<<"$symbols" | LC_ALL=C sort)
      if [ "$actual" != "$(expected_names)" ]; then
        diff <(expected_names) <(echo "$actual") >&2 || true
        fail "$lib does not import exactly the names of $exports"
      fi
      # Short import entries: signatures 0000 ffff, version 0, then the machine, 0x014c for i386.
      od -An -tx1 -v "$lib" | tr -d ' \n' | grep -q '0000ffff00004c01' ||
        fail "$lib is not an i386 import library"
      # ... and each names its own DLL.
      grep -qaF "$dll.dll" "$lib" || fail "$lib does not name $dll.dll"
    done
    ;;
  *)
    echo "usage: $0 elf|pe PREFIX EXPORTS TOOL1 TOOL2" >&2
    exit 2
    ;;
esac

[ "$failures" = 0 ] || exit 1
echo "OK: $prefix"
