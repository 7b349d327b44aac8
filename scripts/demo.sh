#!/usr/bin/env bash
# The editing worker on a sample recording: installs what is missing, builds edit_worker, makes a
# 20-second 1280x720 VP8 + Vorbis WebM with ffmpeg, and runs two edits on it, one worker process
# each, playing the page over JSON Lines: a trimmed and cropped WebM, and an animated GIF.
# Everything lands in demo-output/ (the worker's storage is demo-output/html5fs).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target edit_worker >/dev/null

out=demo-output
storage=$out/html5fs
mkdir -p "$storage/persistent"
input=$storage/persistent/recording.webm
echo "making the sample recording: $input"
ffmpeg -nostdin -v error -y \
  -f lavfi -i testsrc2=size=1280x720:rate=30:duration=20 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 \
  -c:v libvpx -deadline realtime -cpu-used 16 -b:v 2M -c:a libvorbis "$input"

# Runs one edit: sends "start" with the configuration text, prints the replies as they come and
# keeps the worker's input open until the final "done" (or a refusal), then lets the worker go.
run_edit() {
  local name=$1 config=$2
  local console=$out/$name.console.log
  echo
  echo "== $name: $config"
  coproc WORKER { exec build/edit_worker --storage "$storage" 2>"$console"; }
  local to_worker=${WORKER[1]} from_worker=${WORKER[0]} pid=$WORKER_PID
  local escaped=${config//\"/\\\"}
  printf '{"type": "start", "data": {"config": "%s"}}\n' "$escaped" >&"$to_worker"

  local line result=failed
  while IFS= read -r line <&"$from_worker"; do
    if [[ $line == '{"type":"tty"'* ]]; then
      continue
    elif [[ $line =~ \"progressMs\":([-0-9.e+]+),\"totalMs\":([-0-9.e+]+) ]]; then
      printf '  progress: position %6.0f ms, output length %.0f ms\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    elif [[ $line == *'"state":"done"'* ]]; then
      echo "  done"
      result=done
      break
    elif [[ $line == '{"type":"start","data":false}' ]]; then
      echo "  started"
    else
      echo "  $line"
      [[ $line == '{"type":"start"'* ]] && break
    fi
  done
  exec {to_worker}>&-
  wait "$pid" || true
  if [[ $result != done ]]; then
    echo "the edit did not finish; console: $console" >&2
    return 1
  fi
}

run_edit trimmed-cropped '{"inFilename": "/html5_persistent/recording.webm", "outFilename": "/html5_persistent/trimmed-cropped.webm", "trim": {"start": 2, "end": 18}, "crop": {"top": 120, "left": 320, "width": 640, "height": 480}}'
run_edit animation '{"inFilename": "/html5_persistent/recording.webm", "outFilename": "/html5_persistent/animation.gif", "outFormat": "gif", "trim": {"start": 0, "end": 3}, "scale": {"width": 320, "height": 320}}'

echo
echo "outputs:"
for file in "$storage/persistent/trimmed-cropped.webm" "$storage/persistent/animation.gif"; do
  echo "  $file: $(ffprobe -v error -show_entries stream=codec_name,width,height -show_entries format=duration \
    -of compact=p=0:nk=0 "$file" | tr '\n' ' ')"
done
