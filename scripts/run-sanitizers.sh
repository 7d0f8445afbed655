#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (clang)
# in build-sanitize, with the fuzz programs also as libFuzzer programs, and runs
# every test there: the unit and protocol suites and the fuzz programs' seeds and
# bounded runs. With --thread first, builds everything with ThreadSanitizer in
# build-tsan instead and runs the tests there. Extra arguments go to ctest (for
# example -R fuzz_).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=address
if [ "${1:-}" = "--thread" ]; then
  mode=thread
  shift
fi
scripts/deps.sh --tests
if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "ok installed"; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev >/dev/null
fi
jobs="${JOBS:-$(nproc)}"
if [ "$mode" = thread ]; then
  dir=build-tsan
  options=(-DQUENLAR_SANITIZE=thread -DQUENLAR_LIBFUZZER=OFF)
else
  dir=build-sanitize
  options=(-DQUENLAR_SANITIZE=ON -DQUENLAR_LIBFUZZER=ON)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "${options[@]}" -DQUENLAR_BUILD_BENCH=OFF ${CMAKE_EXTRA_ARGS:-}
cmake --build "$dir" -j"$jobs"
cd "$dir"
# QUENLAR_SANITIZED tells the protocol client that address-space limits cannot be
# used (the shadow memory alone is terabytes): the allocator limit stands in.
export QUENLAR_SANITIZED=1
# Every report goes to a file under sanitizer-reports instead of standard error:
# a report from an engine or plugin host that a test started and whose exit it
# does not check (a leak found at exit, say) would otherwise pass unseen, as the
# tests keep those programs' standard error to themselves. Any report fails the run.
reports="$PWD/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
suppressions="$PWD/../scripts"
if [ "$mode" = thread ]; then
  export TSAN_OPTIONS="allocator_may_return_null=1:max_allocation_size_mb=1024:second_deadlock_stack=1:suppressions=$suppressions/tsan-suppressions.txt:log_exe_name=1:log_path=$reports/tsan${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
else
  # One runtime serves AddressSanitizer, UndefinedBehaviorSanitizer and
  # LeakSanitizer, with one report file per process whichever of them found
  # it; the options read last decide its name, so both give the same, and
  # each file is named after the sanitizers that wrote it once the run is over.
  # intercept_tls_get_addr=0: this runtime (clang 14) misreads a dynamic TLS block in engines that load plugins
  # under Debian 12's glibc, and its leak check at exit then reads a range starting near address 0 and
  # dies ("Tracer caught signal 11"). Without the interception the blocks are still found, as heap
  # memory the thread's TLS points to, so no leak goes unreported for it.
  export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=1024:abort_on_error=0:intercept_tls_get_addr=0:log_exe_name=1:log_path=$reports/asan-ubsan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_exe_name=1:log_path=$reports/asan-ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export LSAN_OPTIONS="suppressions=$suppressions/lsan-suppressions.txt:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi
# The sanitizers whose reports a file holds, as its name's first part ("asan",
# "lsan", "ubsan", joined by "-"; "unknown" when none is recognised).
found_by() {
  local names=()
  grep -q "ERROR: AddressSanitizer" "$1" && names+=(asan)
  grep -q "ERROR: LeakSanitizer" "$1" && names+=(lsan)
  grep -qE "runtime error:|UndefinedBehaviorSanitizer" "$1" && names+=(ubsan)
  [ ${#names[@]} -gt 0 ] || names=(unknown)
  local IFS=-
  echo "${names[*]}"
}
status=0
ctest --output-on-failure -j"$jobs" --timeout 1800 "$@" || status=$?
if [ "$mode" = address ]; then
  for f in "$reports"/asan-ubsan.*; do
    [ -e "$f" ] || continue
    mv "$f" "$reports/$(found_by "$f").${f##*/asan-ubsan.}"
  done
fi
if [ -n "$(ls -A "$reports")" ]; then
  for f in "$reports"/*; do
    echo "=== $f"
    cat "$f"
  done
  echo "Sanitizer reports: $(ls "$reports" | wc -l) (in $reports)" >&2
  status=1
fi
exit "$status"
