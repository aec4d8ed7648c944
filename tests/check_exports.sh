#!/usr/bin/env bash
# Checks what a built library shows to the loader.
#
#   check_exports.sh --format pe  --tool OBJDUMP [--exports LIST] [--import DLL]... [--absent NAME]...
#                    LIBRARY.dll
#   check_exports.sh --format elf --tool NM      [--exports LIST] LIBRARY.so
#
# pe:  the file is a 32-bit x86 DLL; it imports msvcrt.dll and KERNEL32.dll, each --import DLL, and
#      otherwise only Windows system DLLs (no compiler runtime DLL, which a host would not have);
#      with --exports, its export table names exactly the LIST, functions in code and variables in
#      data; with --absent, its symbol table names no NAME, so that no code of that name (from a
#      library linked in statically) is in it.
# elf: the file is an x86-64 shared object; with --exports, its defined dynamic symbols are exactly
#      the LIST, functions as text and variables as data.
# LIST holds one "name kind" pair a line (kind: function or data); '#' starts a comment.
set -euo pipefail

usage() {
  echo "usage: $0 --format pe|elf --tool TOOL [--exports LIST] [--import DLL]... [--absent NAME]..." \
    "LIBRARY" >&2
  exit 2
}

format="" tool="" exports="" library=""
imports=() absent=()
while [ $# -gt 0 ]; do
  case $1 in
    --format) format=${2:-}; shift 2 || usage ;;
    --tool) tool=${2:-}; shift 2 || usage ;;
    --exports) exports=${2:-}; shift 2 || usage ;;
    --import) imports+=("${2:-}"); shift 2 || usage ;;
    --absent) absent+=("${2:-}"); shift 2 || usage ;;
    -*) usage ;;
    *) [ -z "$library" ] || usage; library=$1; shift ;;
  esac
done
[ -n "$format" ] && [ -n "$tool" ] && [ -n "$library" ] || usage
[ -f "$library" ] || { echo "FAIL: $library does not exist" >&2; exit 1; }
[ -z "$exports" ] || [ -f "$exports" ] || { echo "FAIL: $exports does not exist" >&2; exit 1; }

failures=0
fail() {
  echo "FAIL: $library: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Compares the "name kind" lines of $work/actual with the expected list.
compare_exports() {
  grep -v '^[[:space:]]*#' "$exports" | awk 'NF { print $1, $2 }' | LC_ALL=C sort >"$work/expected"
  LC_ALL=C sort "$work/actual" >"$work/actual.sorted"
  if ! cmp -s "$work/expected" "$work/actual.sorted"; then
    local names_expected names_actual
    names_expected=$(awk '{ print $1 }' "$work/expected")
    names_actual=$(awk '{ print $1 }' "$work/actual.sorted")
    comm -23 <(echo "$names_expected") <(echo "$names_actual") | sed 's/^/  missing export: /' >&2
    comm -13 <(echo "$names_expected") <(echo "$names_actual") | sed 's/^/  unexpected export: /' >&2
    join "$work/expected" "$work/actual.sorted" | awk '$2 != $3 {
      print "  " $1 " should be " $2 " but is " $3 }' >&2
    fail "exports differ from $exports"
  fi
}

check_pe() {
  local header
  if ! header=$("$tool" -f "$library"); then
    fail "$tool cannot read it"
    return 0
  fi
  grep -q 'file format pei-i386' <<<"$header" || fail "not a PE32 i386 image"
  grep -q 'architecture: i386' <<<"$header" || fail "architecture is not i386"

  "$tool" -p "$library" >"$work/private"
  "$tool" -h "$library" >"$work/sections"

  # Imports: DLL names are case-insensitive on Windows.
  awk '/DLL Name:/ { print tolower($3) }' "$work/private" | LC_ALL=C sort -u >"$work/imports"
  local required=(msvcrt.dll kernel32.dll)
  local dll
  for dll in "${imports[@]}"; do required+=("$(tr '[:upper:]' '[:lower:]' <<<"$dll")"); done
  for dll in "${required[@]}"; do
    grep -qxF "$dll" "$work/imports" || fail "does not import $dll"
  done
  while read -r dll; do
    case " ${required[*]} " in *" $dll "*) continue ;; esac
    case $dll in
      advapi32.dll | bcrypt.dll | crypt32.dll | gdi32.dll | iphlpapi.dll | ntdll.dll | ole32.dll | \
        oleaut32.dll | rpcrt4.dll | secur32.dll | shell32.dll | shlwapi.dll | user32.dll | \
        userenv.dll | version.dll | winmm.dll | ws2_32.dll | api-ms-win-*.dll) ;;
      *) fail "imports $dll, which is not a Windows system DLL" ;;
    esac
  done <"$work/imports"

  if [ "${#absent[@]}" -gt 0 ]; then
    # "[  12](sec  1)(fl 0x00)(ty  20)(scl   2) (nx 0) 0x00001234 _name": the name is the last word,
    # with the underscore a 32-bit C name takes.
    "$tool" -t "$library" | awk '/^\[/ { print $NF }' >"$work/symbols"
    if [ ! -s "$work/symbols" ]; then
      fail "has no symbol table, so nothing can be told about ${absent[*]}"
    else
      local name
      for name in "${absent[@]}"; do
        if grep -qxF -e "$name" -e "_$name" "$work/symbols"; then fail "links $name"; fi
      done
    fi
  fi

  [ -n "$exports" ] || return 0

  # Export table: name -> ordinal slot -> RVA -> section. Functions must lie in a code section,
  # variables outside one (a variable exported without DATA would point at a thunk in .text).
  awk '
    function hex(s,    v, i, c) {
      v = 0
      s = tolower(s)
      for (i = 1; i <= length(s); i++) {
        c = index("0123456789abcdef", substr(s, i, 1))
        if (c == 0) return -1
        v = v * 16 + c - 1
      }
      return v
    }
    FNR == NR {
      # objdump -h: "Idx Name Size VMA LMA Off Algn", then a line of flags.
      if ($1 ~ /^[0-9]+$/ && NF >= 7) { name = $2; size = hex($3); vma = hex($4) }
      else if (name != "" && $0 ~ /ALLOC/) {
        n++; lo[n] = vma; hi[n] = vma + size; code[n] = ($0 ~ /CODE/); name = ""
      }
      next
    }
    /^ImageBase/ { base = hex($2) }
    /^Export Address Table --/ { in_eat = 1; next }
    /^\[Ordinal\/Name Pointer\] Table/ { in_names = 1; next }
    /^[ \t]*$/ { in_eat = 0; in_names = 0; next }
    {
      # Both tables start their lines with "[ slot]".
      line = $0
      if (!sub(/^[ \t]*\[[ \t]*/, "", line)) next
      slot = line; sub(/\].*/, "", slot); slot += 0
      rest = line; sub(/^[0-9]+\][ \t]*/, "", rest)
    }
    in_eat && rest ~ /Export RVA/ {
      # "+base[ ordinal] RVA Export RVA"
      sub(/^\+base\[[ \t]*[0-9]+\][ \t]*/, "", rest)
      split(rest, f, /[ \t]+/)
      rva[slot] = hex(f[1])
    }
    in_names {
      kind = "unplaced"
      if (slot in rva) {
        addr = base + rva[slot]
        for (i = 1; i <= n; i++)
          if (addr >= lo[i] && addr < hi[i]) { kind = code[i] ? "function" : "data"; break }
      }
      print rest, kind
    }
  ' "$work/sections" "$work/private" >"$work/actual"
  compare_exports
}

check_elf() {
  # ELF magic, 64-bit class, little endian, machine x86-64 (62).
  local ident
  ident=$(od -An -tu1 -N20 "$library" | tr -s ' \n' ' ')
  local b=($ident)
  if [ "${#b[@]}" -lt 20 ] || [ "${b[0]}" != 127 ] || [ "${b[1]}" != 69 ] || [ "${b[2]}" != 76 ] ||
    [ "${b[3]}" != 70 ]; then
    fail "not an ELF file"
    return 0
  fi
  [ "${b[4]}" = 2 ] && [ "${b[5]}" = 1 ] && [ "${b[18]}" = 62 ] && [ "${b[19]}" = 0 ] ||
    fail "not a 64-bit x86-64 ELF object"

  [ -n "$exports" ] || return 0
  "$tool" -D --defined-only "$library" | awk '
    NF >= 3 {
      type = $2
      if (type ~ /^[Tti]$/) kind = "function"
      else if (type ~ /^[BbDdRrG]$/) kind = "data"
      else kind = "symbol-type-" type
      print $3, kind
    }
    NF == 2 { print $2, "absolute" }
  ' >"$work/actual"
  compare_exports
}

case $format in
  pe) check_pe ;;
  elf) check_elf ;;
  *) usage ;;
esac

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "OK: $library"
