#!/bin/sh
# Runs one test command in a fresh temporary working directory with its own
# emulator root, so that files the runtime writes into the working directory
# (rt_config.json, logs, error/, dumps) and emulated devices never leak between
# tests. The directory is removed afterwards unless ZN_KEEP_TEST_DIRS is set.
set -u
prog="$1"; shift
case "$prog" in /*) ;; *) prog="$(pwd)/$prog" ;; esac
dir=$(mktemp -d "${TMPDIR:-/tmp}/zntest.XXXXXXXX") || exit 1
mkdir -p "$dir/emu"
export ZN_EMU_ROOT="$dir/emu"
# The test binaries' main works here instead of making a folder of its own.
export ZN_TEST_DIR="$dir"
export ZN_PLATFORM="${ZN_PLATFORM:-emulated}"
# Sanitizer suppressions for Debian libraries built without the sanitizers;
# children of the test inherit them. Options the caller set come after ours.
supp="$(cd "$(dirname "$0")" && pwd)/sanitizers"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp ${TSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp ${LSAN_OPTIONS:-}"
cd "$dir" || exit 1
"$prog" "$@"
rc=$?
cd / && [ -z "${ZN_KEEP_TEST_DIRS:-}" ] && rm -rf "$dir"
exit $rc
