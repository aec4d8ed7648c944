# Entry points of the build. `make check` is the project's test command: it installs what is
# missing (scripts/setup.sh), then configures, builds and tests the Linux, Linux-sanitizer,
# benchmark (each benchmark once, as a smoke test) and Windows builds in turn through the CMake
# workflow presets.
#
# Parallelism is ninja's default (a few jobs more than the machine has cores) and CTest's from the
# test presets, so a plain `make check` suits a small machine; do not add -j here.

SHELL := /bin/bash
.DEFAULT_GOAL := help

WIN32_PREFIX := $(CURDIR)/build/win32/wineprefix
CHECK_PRESETS := lint linux linux-asan linux-tsan bench fuzz win32 release

.PHONY: help setup check lint linux linux-asan linux-tsan win32 tsan bench fuzz release package demo clean

help:
	@echo "make check       set up, then build and test: $(CHECK_PRESETS)"
	@echo "make lint        formatting (clang-format) and static analysis (clang-tidy) of the sources"
	@echo "make linux       native build and tests (g++, RelWithDebInfo)"
	@echo "make linux-asan  native build and tests with AddressSanitizer and UBSan"
	@echo "make win32       32-bit Windows DLL (mingw-w64), tests under Wine"
	@echo "make linux-tsan  native build and tests with ThreadSanitizer (also: make tsan)"
	@echo "make bench       Release build with the benchmarks"
	@echo "make fuzz        clang build of the fuzz targets, each run for 60 s"
	@echo "make release     the Linux packages alone, each .deb checked with lintian"
	@echo "make package     release builds and the packages in build/packages (.tar.gz, .deb, .zip)"
	@echo "make demo        the main job (see README.md)"
	@echo "make clean       remove build/"

setup:
	bash scripts/setup.sh

# Every preset runs even when an earlier one failed, so one run shows all failures.
check: setup
	@failed=""; \
	for preset in $(CHECK_PRESETS); do \
	  echo "==== $$preset ===="; \
	  $(MAKE) --no-print-directory $$preset || failed="$$failed $$preset"; \
	done; \
	if [ -n "$$failed" ]; then echo "check: FAILED:$$failed" >&2; exit 1; fi; \
	echo "check: passed ($(CHECK_PRESETS))"

# release: the Linux packages, whose package step runs lintian on every .deb and builds the
# consumer host against them (cmake/ZepDebFinish.cmake); make check runs it for that check.
linux linux-asan linux-tsan bench fuzz release:
	cmake --workflow --preset $@

# Formatting and static analysis (scripts/lint.sh); it configures the `lint` and `lint-win32`
# presets, builds nothing.
lint:
	bash scripts/lint.sh

tsan: linux-tsan

# The tests start and stop one persistent wineserver themselves (a CTest fixture, see
# tests/CMakeLists.txt); the trap stops it too when the run is cut short before the fixture's end.
win32:
	@set -u; \
	export ZEP_WINEPREFIX="$(WIN32_PREFIX)"; \
	trap 'cmake/wine-run.sh --stop-server >/dev/null 2>&1 || true' EXIT; \
	cmake --workflow --preset win32

# The packages: the Linux release build gives the .tar.gz and the .deb, the Windows one the .zip
# bundle, all in build/packages.
package: setup
	cmake --workflow --preset release
	cmake --workflow --preset release-win32
	@ls -l build/packages/*.tar.gz build/packages/*.deb build/packages/*.zip

# The main job: set-up, the native build of the tools, and a ping run against the echo
# responder over the TCP/IP provider (scripts/demo.sh).
demo:
	bash scripts/demo.sh

clean:
	rm -rf build
