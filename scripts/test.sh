#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, and runs the tests.
# VELMORA_SANITIZE=1 builds and tests in build-asan with AddressSanitizer and UBSan instead.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build
flags=()
if [[ "${VELMORA_SANITIZE:-0}" == 1 ]]; then
  build=build-asan
  flags+=(-DVELMORA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
jobs=$(nproc)
cmake -S . -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
# The benchmarks run on demand only, but they are built here so they keep compiling.
if [[ "$build" == build ]]; then
  cmake --build "$build" -j "$jobs" --target benchmarks
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs"
# The fuzz targets build with clang in a directory of their own and run once over their seeds.
if [[ "$build" == build ]]; then
  cmake -S . -B build-fuzz -DVELMORA_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzzers
  ctest --test-dir build-fuzz -L fuzz --output-on-failure
fi
