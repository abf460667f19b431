#!/bin/sh
# Runs one test command in a fresh temporary working directory with its own
# emulator root, so that files the runtime writes into the working directory
# (rt_config.json, logs, error/, dumps) and emulated devices never leak between
# tests. The directory is removed afterwards unless ZN_KEEP_TEST_DIRS is set,
# also when the run is stopped by SIGINT (Ctrl-C of scripts/test, which the
# test receives too), SIGTERM or SIGHUP: the test ends first, then the
# directory goes, and the script ends by the same signal.
set -u
prog="$1"; shift
case "$prog" in /*) ;; *) prog="$(pwd)/$prog" ;; esac
# A trap runs once the test in the foreground has ended; the test itself
# starts with these signals at their default, as without the trap.
stopped=""
trap 'stopped=INT' INT
trap 'stopped=TERM' TERM
trap 'stopped=HUP' HUP
dir=$(mktemp -d "${TMPDIR:-/tmp}/zntest.XXXXXXXX") || exit 1
# Removes the directory and ends with the status, or by the stop signal that
# came.
finish() {
  cd / && [ -z "${ZN_KEEP_TEST_DIRS:-}" ] && rm -rf "$dir"
  if [ -n "$stopped" ]; then
    trap - "$stopped"
    kill -s "$stopped" $$
  fi
  exit "$1"
}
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
cd "$dir" || finish 1
# A stop before the test starts: no test.
[ -z "$stopped" ] || finish 1
"$prog" "$@"
finish $?
