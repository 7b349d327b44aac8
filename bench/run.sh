#!/usr/bin/env bash
# Builds the benchmarks in build/ and runs them all, or only the one named (with its arguments):
#   bench/run.sh                                   every benchmark listed below
#   bench/run.sh simple_video_writer_bench 300 3   one of them
# The machine may be shared: each benchmark alternates its sides and reports the spread of its
# per-round ratios; more rounds narrow it.
set -euo pipefail
cd "$(dirname "$0")/.."

# One line per benchmark: its name and the arguments of a full run.
benchmarks=(
  "simple_video_writer_bench 300 12"
  "video_recorder_bench 250 10"
  "edit_worker_bench 10"
  "gif_video_writer_bench"
  "gif_export_bench 5"
  "live_recording_bench"
  "page_goes_away_bench 7 5"
  "slow_encoder_stop_bench 8 3"
  "recording_sync_bench 8 3"
)

cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target benchmarks

if [[ $# -gt 0 ]]; then
  name=$1
  shift
  exec "build/bench/$name" "$@"
fi
for line in "${benchmarks[@]}"; do
  read -r -a words <<<"$line"
  echo "== ${words[*]}"
  "build/bench/${words[0]}" "${words[@]:1}"
done
