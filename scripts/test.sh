#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and the thread checks on, and
# runs the tests.
# VELMORA_SANITIZE=1 builds and tests in build-asan with AddressSanitizer and UBSan instead,
# VELMORA_SANITIZE=thread in build-tsan with ThreadSanitizer. The sanitizers write their reports
# to files under <build>/sanitizer-logs; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build
# Warnings are errors here and in CI, and the single-thread classes check their thread.
flags=(-DVELMORA_WERROR=ON -DVELMORA_THREAD_CHECKS=ON)
case "${VELMORA_SANITIZE:-0}" in
  0 | OFF) ;;
  thread)
    build=build-tsan
    flags+=(-DVELMORA_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    ;;
  *)
    build=build-asan
    flags+=(-DVELMORA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
    ;;
esac
# One compiler or test per processor that this process may run on: nproc counts those of its
# affinity mask (taskset, a container's CPU set), not all the machine's. The tests wait for
# outcomes, not for the clock, so a machine of two processors carries two at a time, only slower.
jobs=$(nproc)
cmake -S . -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
# The benchmarks run on demand only, but they are built here so they keep compiling.
if [[ "$build" == build ]]; then
  cmake --build "$build" -j "$jobs" --target benchmarks
  # A failed test does not stop the run before the fuzz targets are built and run; it still
  # fails the run at the end.
  status=0
  ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?
  # The fuzz targets build with clang in a directory of their own and run once over their seeds.
  cmake -S . -B build-fuzz "${flags[@]}" -DVELMORA_FUZZ=ON -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ >/dev/null || status=$?
  cmake --build build-fuzz -j "$jobs" --target fuzzers || status=$?
  ctest --test-dir build-fuzz -L fuzz --output-on-failure || status=$?
  exit "$status"
fi

logs="$PWD/$build/sanitizer-logs"
rm -rf "$logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$logs/asan"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$logs/ubsan"
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}log_path=$logs/tsan"
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?
# A test that failed on a report names no cause in its output: the reports are here.
if [[ -d "$logs" ]] && [[ -n "$(ls -A "$logs")" ]]; then
  for report in "$logs"/*; do
    echo "==== $report"
    cat "$report"
  done
  echo "sanitizer reports: see above" >&2
  exit 1
fi
exit "$status"
