#!/usr/bin/env python3
"""Runs examples/page.py on a scratch storage and reads what it made back with ffprobe and ffmpeg.

Usage: page_test.py WORKER_DIR
The scratch storage is made in the working directory and removed when every check holds.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# The GIF size guard: five bytes a pixel, eight per millisecond of the whole input, at most
# 700 MiB.
GIF_GUARD_BYTES = 734003200


def probe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_type,codec_name,width,height,nb_read_frames:format=duration",
         "-of", "json", path], check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    streams = {}
    for stream in info["streams"]:
        streams.setdefault(stream["codec_type"], stream)
    return streams, float(info["format"]["duration"])


def pictures_a_gif_keeps(recording, start_s, end_s):
    """The recording's pictures between start_s and end_s that a GIF keeps (one each time at least
    125 ms have passed since the last one kept: 7.5 a second from 30): how many, and the seconds
    from the first to the last."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time",
         "-of", "csv=p=0", recording], check=True, capture_output=True, text=True).stdout
    kept = []
    for ms in sorted(round(float(t) * 1000) for t in out.split()):
        if start_s * 1000 <= ms < end_s * 1000 and (not kept or ms - kept[-1] >= 125):
            kept.append(ms)
    return len(kept), (kept[-1] - kept[0]) / 1000.0 if kept else 0.0


def decodes(path):
    # In the file's own time base: by default ffmpeg counts in ticks of the rate it guesses and
    # reports pictures a few milliseconds apart as out of order.
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path,
                             "-enc_time_base", "-1", "-f", "null", "-"],
                            capture_output=True, text=True)
    return result.returncode == 0 and not result.stderr.strip()


def main():
    workers = os.path.abspath(sys.argv[1])
    storage = tempfile.mkdtemp(prefix="page-storage-", dir=os.getcwd())
    run = subprocess.run([sys.executable, os.path.join(HERE, "page.py"), workers, storage],
                         capture_output=True, text=True)
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    failures = []
    if run.returncode != 0:
        failures.append("page.py exited with status %d" % run.returncode)
    results = [line for line in run.stdout.splitlines() if line.startswith("result: ")]
    if results and run.returncode == 0:
        result = json.loads(results[-1][len("result: "):])
        persistent = os.path.join(storage, "persistent")

        def local(page_path):
            return os.path.join(persistent, os.path.basename(page_path))

        def check(what, ok):
            print("%s: %s" % ("ok  " if ok else "FAIL", what))
            if not ok:
                failures.append(what)

        streams, duration = probe(local(result["recording"]))
        video = streams.get("video", {})
        check("recording: VP8 1280x720 and Vorbis, %.2f s, at least 19 s" % duration,
              video.get("codec_name") == "vp8" and video.get("width") == 1280
              and video.get("height") == 720
              and streams.get("audio", {}).get("codec_name") == "vorbis" and duration >= 19.0)
        check("recording decodes without errors", decodes(local(result["recording"])))
        # A machine slow enough to record less than the guard's length gets the GIF at once;
        # otherwise the full-size GIF must have been refused.
        guard = 1280 * 720 * 5 * int(duration * 1000) * 8 // 1000 > GIF_GUARD_BYTES
        check("full-size GIF refused exactly when the guard says so (%s)" % guard,
              result["gif_refused_for_size"] == guard)

        streams, duration = probe(local(result["gif"]))
        gif = streams.get("video", {})
        frames = int(gif.get("nb_read_frames", 0))
        # A slow machine records fewer pictures, and the GIF can only keep what is there.
        start_s, end_s = result["gif_trim"]
        expected, span = pictures_a_gif_keeps(local(result["recording"]), start_s, end_s)
        # The last picture shows until about the trim's end.
        check("GIF: 640x360, %d pictures of the %d that 7.5 a second keep, %.2f s for pictures"
              " %.2f s apart" % (frames, expected, duration, span),
              gif.get("codec_name") == "gif" and gif.get("width") == 640
              and gif.get("height") == 360 and abs(frames - expected) <= 1
              and span <= duration <= min(span + 0.5, end_s - start_s + 0.1))

        streams, duration = probe(local(result["webm"]))
        video = streams.get("video", {})
        check("WebM: VP8 480x270 (a 960x540 crop scaled down) and Vorbis, %.2f s of 5" % duration,
              video.get("codec_name") == "vp8" and video.get("width") == 480
              and video.get("height") == 270
              and streams.get("audio", {}).get("codec_name") == "vorbis"
              and 4.5 <= duration <= 5.5)
        check("WebM decodes without errors", decodes(local(result["webm"])))

        expected = {os.path.basename(result[key]) for key in ("recording", "gif", "webm")}
        check("the cancelled edit left nothing; persistent holds only %s" % sorted(expected),
              set(os.listdir(persistent)) == expected)
    elif run.returncode == 0:
        failures.append("page.py printed no result line")

    if failures:
        sys.exit("page example: %d checks failed; storage kept in %s" % (len(failures), storage))
    shutil.rmtree(storage)


if __name__ == "__main__":
    main()
