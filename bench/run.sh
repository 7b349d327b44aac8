#!/usr/bin/env bash
# Builds the benchmarks in build/ and runs them all, or only the one named (with its arguments):
#   bench/run.sh                                   every bench/*_bench.cc
#   bench/run.sh simple_video_writer_bench 300 3   one of them
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target benchmarks

if [[ $# -gt 0 ]]; then
  name=$1
  shift
  exec "build/bench/$name" "$@"
fi
for source in bench/*_bench.cc; do
  name=$(basename "$source" .cc)
  echo "== $name"
  "build/bench/$name"
done
