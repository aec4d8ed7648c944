#!/usr/bin/env bash
# Installs what the build and tests need on a Debian machine. As root it installs whatever is
# missing; otherwise it prints the one command that would, and fails.
set -euo pipefail

need_arch=0
dpkg --print-foreign-architectures | grep -qx i386 || need_arch=1

pkgs=(cmake ninja-build g++ make
      g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
      wine wine32:i386
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      clang libclang-rt-14-dev libssl-dev binutils
      libcli11-dev llvm-14 lld pkgconf dpkg-dev
      clang-format-14 clang-tidy-14
      scdoc groff-base lintian
      iproute2 nftables)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "$need_arch" = 0 ] && [ "${#missing[@]}" = 0 ]; then
  exit 0
fi

cmd="dpkg --add-architecture i386 && apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]:-}"
if [ "$(id -u)" != 0 ]; then
  echo "Missing build prerequisites (${missing[*]:-i386 architecture}). Run as root:" >&2
  echo "  $cmd" >&2
  exit 1
fi

echo "setup: installing ${missing[*]:-i386 architecture}" >&2
dpkg --add-architecture i386
apt-get update -q
if [ "${#missing[@]}" != 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
