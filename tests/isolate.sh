#!/bin/sh
# Runs one test command in a fresh temporary working directory with its own
# emulator root, so that files the runtime writes into the working directory
# (rt_config.json, logs, error/, dumps) and emulated devices never leak between
# tests. The directory is removed afterwards unless ZN_KEEP_TEST_DIRS is set,
# also when the run is stopped by SIGINT (Ctrl-C of scripts/test), SIGTERM or
# SIGHUP: the signal is passed on to the test, and the directory goes once
# the test and what it started have ended; the script then ends by the same
# signal.
set -u
prog="$1"; shift
case "$prog" in /*) ;; *) prog="$(pwd)/$prog" ;; esac
# The test runs in a session and process group of its own, so that what it
# started (a server, say) is known by that group: a server that is still
# stopping when the test has ended writes its log into the directory after
# it was emptied, and the directory would stay. A trap runs while the script
# waits for the test; the test itself starts with these signals at their
# default, as without the trap. A signal to the script (to its group, as a
# terminal's Ctrl-C, or to it alone) goes on to the test's group.
stopped=""
signals=0
trap 'stopped=INT; signals=$((signals + 1))' INT
trap 'stopped=TERM; signals=$((signals + 1))' TERM
trap 'stopped=HUP; signals=$((signals + 1))' HUP
# The commands that make and remove the directory run with the stop signals
# ignored: they are in ctest's process group, which a terminal's Ctrl-C
# reaches whole, and a mktemp ended once it had made the directory, or an
# rm -rf ended halfway, would leave it behind. mktemp runs in a subshell that
# ignores them (a stop that ends the subshell before mktemp has run leaves
# nothing); this script still takes the stop in its trap.
dir=$(trap '' INT TERM HUP; exec mktemp -d "${TMPDIR:-/tmp}/zntest.XXXXXXXX") || exit 1
# Removes the directory and ends with the status, or by the stop signal that
# came. The script ignores the stop signals from here on: it is ending, and a
# stop that comes now has nothing left to stop.
finish() {
  trap '' INT TERM HUP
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
# setsid execs the test at once (a job of a shell without job control leads
# no group). Such a job would start with SIGINT and SIGQUIT ignored and
# standard input from /dev/null: the test gets the defaults and the script's
# standard input, as a command in the foreground does.
exec 9<&0
env --default-signal=INT,QUIT setsid "$prog" "$@" 0<&9 9<&- &
test_pid=$!
exec 9<&-
# A signal that came goes on to the test's group, once for each stop. The
# group exists once setsid has run in the test's process, a moment after the
# fork; until then the test's process may still ignore SIGINT (a job of a
# shell without job control starts so), and a stop that came before is sent
# again until the group takes it (at most 300 looks 0.01 s apart).
seen=0
forward() {
  [ "$seen" = "$signals" ] && return
  seen=$signals
  tries=0
  until kill -s "$stopped" -- "-$test_pid" 2>/dev/null; do
    [ "$tries" -lt 300 ] && kill -0 "$test_pid" 2>/dev/null || return
    sleep 0.01
    tries=$((tries + 1))
  done
}
# A signal that came (before the wait, or ending it early) goes on, and the
# wait starts again, until the test has ended without a signal coming
# meanwhile.
while :; do
  forward
  wait "$test_pid"
  status=$?
  [ "$seen" = "$signals" ] && break
done
# What the test started and left stopping: at most 10 s (100 looks 0.1 s
# apart), after which the directory goes all the same. A stop that comes
# meanwhile goes on to it too.
looks=0
while [ "$looks" -lt 100 ] && kill -0 "-$test_pid" 2>/dev/null; do
  forward
  sleep 0.1
  looks=$((looks + 1))
done
finish "$status"
