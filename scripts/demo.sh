#!/usr/bin/env bash
# Both workers, one after the other, playing the page over JSON Lines: installs what is missing,
# builds encoder_worker and edit_worker, records about six seconds of the embedder's built-in
# tracks (screen, camera, microphone) with a crop, the camera in the bottom left corner, a
# branding image (which the recorder puts in the top right one) and a pause in the middle, then
# edits that recording into a trimmed WebM and an animated GIF.
# Everything lands in demo-output/ (the workers' storage is demo-output/html5fs).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
echo "building encoder_worker and edit_worker"
cmake --build build -j "$(nproc)" --target encoder_worker edit_worker >/dev/null

out=demo-output
storage=$out/html5fs
mkdir -p "$storage/persistent"
recording=$storage/persistent/recording.webm
rm -f "$recording"
logo=$storage/persistent/logo.png
ffmpeg -nostdin -v error -y -f lavfi -i "color=c=orange:size=160x60,drawbox=x=10:y=10:w=140:h=40:color=navy:t=fill" \
  -frames:v 1 "$logo"

# A number from a JSON line: the value of "key".
json_number() {
  [[ $1 =~ \"$2\":(-?[0-9.e+]+) ]] && echo "${BASH_REMATCH[1]}"
}

# True when the number $1 is at least $2.
at_least() {
  awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'
}

# Records: "start", "pause" once 3 s are recorded, "resume" after a second and a half, "stop"
# once 6 s are recorded. Prints the replies and status reports as they come.
record() {
  local console=$out/recording.console.log
  local start='{"type": "start", "data": {"chromeVersion": 44, "filename": "/html5_persistent/recording.webm",
    "videoTrack": {"$track": "screen"}, "camTrack": {"$track": "camera"}, "audioTrack": {"$track": "microphone"},
    "camPosition": "bottomLeft", "brandingFilename": "/html5_persistent/logo.png",
    "crop": {"top": 60, "left": 160, "width": 960, "height": 540}}}'
  echo
  echo "== recording: 960x540 crop of the screen, camera bottom left, branding top right, a pause in the middle"
  coproc RECORDER { exec build/encoder_worker --storage "$storage" 2>"$console"; }
  local to_worker=${RECORDER[1]} from_worker=${RECORDER[0]} pid=$RECORDER_PID
  echo "${start//$'\n'/}" >&"$to_worker"

  local line phase=first result=failed
  while IFS= read -r line <&"$from_worker"; do
    case $line in
      '{"type":"tty"'*) ;;
      '{"type":"state"'*)
        local state=${line#*\"state\":\"}
        state=${state%%\"*}
        local time
        time=$(json_number "$line" time)
        printf '  state: %-9s recorded %5.2f s\n' "$state" "$time"
        if [[ $state == recording && $phase == first ]] && at_least "$time" 3; then
          echo '{"type": "pause", "data": {}}' >&"$to_worker"
          phase=pausing
        elif [[ $state == recording && $phase == resumed ]] && at_least "$time" 6; then
          echo '{"type": "stop", "data": {}}' >&"$to_worker"
          phase=stopping
        fi
        ;;
      '{"type":"start","data":false}') echo "  started" ;;
      '{"type":"pause","data":false}')
        echo "  paused; resuming in 1.5 s"
        sleep 1.5
        echo '{"type": "resume", "data": {}}' >&"$to_worker"
        ;;
      '{"type":"resume","data":false}')
        echo "  resumed"
        phase=resumed
        ;;
      '{"type":"stop","data":false}')
        echo "  stopped"
        result=done
        break
        ;;
      *)
        echo "  $line"
        [[ $line == '{"type":"start"'* || $line == '{"type":"error"'* ]] && break
        ;;
    esac
  done
  exec {to_worker}>&-
  wait "$pid" || true
  if [[ $result != done ]]; then
    echo "the recording did not finish; console: $console" >&2
    return 1
  fi
}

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

record
run_edit trimmed '{"inFilename": "/html5_persistent/recording.webm", "outFilename": "/html5_persistent/trimmed.webm", "trim": {"start": 1, "end": 5}}'
run_edit animation '{"inFilename": "/html5_persistent/recording.webm", "outFilename": "/html5_persistent/animation.gif", "outFormat": "gif", "trim": {"start": 0, "end": 3}, "scale": {"width": 320, "height": 180}}'

echo
echo "outputs:"
for file in "$recording" "$storage/persistent/trimmed.webm" "$storage/persistent/animation.gif"; do
  echo "  $file: $(ffprobe -v error -show_entries stream=codec_name,width,height -show_entries format=duration \
    -of compact=p=0:nk=0 "$file" | tr '\n' ' ')"
done
