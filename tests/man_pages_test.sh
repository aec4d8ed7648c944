#!/usr/bin/env bash
# Checks the manual pages against what they describe, so that they cannot drift:
#
#   man_pages_test.sh SOURCES PAGES BIN CONFIG_SOURCE
#
# SOURCES is doc/man (the scdoc sources), PAGES the folder the build wrote the pages to, BIN the
# folder of the built tools, CONFIG_SOURCE the provider's parser of its configuration file.
#  - Every page renders without a warning from man and groff (what lintian checks too).
#  - For each tool's page: every long option that the tool's --help lists is in the page, and
#    every environment variable the page's ENVIRONMENT section names is in --help.
#  - The configuration file's page has an item for every statement and every limit and time-out
#    the parser takes.
set -euo pipefail

[ $# = 4 ] || { echo "usage: $0 SOURCES PAGES BIN CONFIG_SOURCE" >&2; exit 2; }
sources=$1 pages=$2 bin=$3 config_source=$4
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for page in "$pages"/*.[15]; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "$(basename "$page") renders with warnings: $warnings"
done

# The words set in bold (*word*) in a section of an scdoc source, one per line.
bold_in_section() {
  awk -v section="$2" '/^# / { inside = ($0 == "# " section); next } inside' "$1" |
    grep -o '\*[A-Za-z0-9_.-]*\*' | tr -d '*' | sort -u
}

found=0
for source in "$sources"/*.1.scd; do
  tool=$(basename "$source" .1.scd)
  program=$bin/$tool
  [ -x "$program" ] || continue
  found=$((found + 1))
  help=$("$program" --help 2>&1)
  for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    [ "$option" = --help ] || [ "$option" = --version ] && continue
    grep -qF -- "*$option*" "$source" || fail "$tool $option is in --help but not in $(basename "$source")"
  done
  for variable in $(bold_in_section "$source" ENVIRONMENT | grep -E '^[A-Z][A-Z0-9_]+$' || true); do
    grep -qw -- "$variable" <<<"$help" || fail "$tool --help does not name $variable, which it reads"
  done
done
[ "$found" -gt 0 ] || fail "no tool of $sources found in $bin"

conf=$sources/cpictcp.conf.5.scd
statements=$(grep -oE 'keyword == "[a-z-]+"' "$config_source" | cut -d'"' -f2 | sort -u)
arguments=$(grep -oE 'words\[1\] == "[a-z-]+"' "$config_source" | cut -d'"' -f2 | sort -u)
[ -n "$statements" ] || fail "no statement found in $config_source: this test reads its keyword == \"...\" lines"
for statement in $statements; do
  grep -qE "^\*$statement( |\*)" "$conf" || fail "the statement $statement is not described in $(basename "$conf")"
done
for argument in $arguments; do
  grep -qwF -- "$argument" "$conf" || fail "'$argument' is not described in $(basename "$conf")"
done

[ "$failures" = 0 ] || exit 1
echo "OK: the manual pages"
