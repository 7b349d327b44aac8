#!/usr/bin/env python3
"""A page that drives both workers as MESSAGES.md describes them.

It records about 20 s of the embedder's built-in tracks (the screen with the camera in the top
left corner and the microphone) with a pause and a switch of the main picture to the camera,
then edits the recording three times, each edit in a worker of its own:

  - into a 5 s animated GIF: first at the recording's own size, which the GIF size guard refuses
    for a recording of 20 s at 1280x720, then again with a "scale" that lets it through;
  - into a cropped and scaled 5 s WebM;
  - into a WebM of the whole recording, cancelled once its "start" reply has come.

Usage: page.py WORKER_DIR STORAGE_DIR
WORKER_DIR holds encoder_worker and edit_worker; the files land in STORAGE_DIR/persistent.
It prints what the workers answer and, at the end, one "result:" line of JSON naming what it made.
Standard library only.
"""
import json
import os
import queue
import subprocess
import sys
import threading
import time

RECORDING = "/html5_persistent/page-recording.webm"
GIF = "/html5_persistent/page-clip.gif"
WEBM = "/html5_persistent/page-detail.webm"
CANCELLED = "/html5_persistent/page-cancelled.webm"
GIF_TRIM = {"start": 2, "end": 7}  # seconds of the recording

# Recording time (the "time" of the "state" reports, in seconds) at which the page acts.
PAUSE_AT = 5.0
PAUSE_FOR = 1.0  # seconds of wall time the recording stays paused
CAMERA_AS_MAIN_AT = 12.0
STOP_AT = 21.0


class PageError(Exception):
    pass


class Worker:
    """One worker process: messages go in as JSON Lines, its messages come back the same way.

    "tty" messages (the worker's own standard output and error, where refusals give their
    reasons) are kept apart so that a refusal can be explained.
    """

    def __init__(self, executable, storage, console_log):
        self.name = os.path.basename(executable)
        self._console = open(console_log, "w")
        self._process = subprocess.Popen(
            [executable, "--storage", storage],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._console,
            text=True, bufsize=1)
        self._messages = queue.Queue()
        self.tty = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self._process.stdout:
            self._messages.put(json.loads(line))
        self._messages.put(None)  # the worker has gone

    def send(self, message_type, data):
        print("  -> %s %s" % (message_type, json.dumps(data)), flush=True)
        self._process.stdin.write(json.dumps({"type": message_type, "data": data}) + "\n")
        self._process.stdin.flush()

    def next(self):
        """The next message other than "tty"."""
        while True:
            message = self._messages.get()
            if message is None:
                raise PageError("%s ended (status %s)" % (self.name, self._process.wait()))
            if message["type"] == "tty":
                self.tty.append(message["data"])
                continue
            return message

    def reply(self, command):
        """The reply to command: false, or its refusal text. An "error" on the way fails."""
        while True:
            message = self.next()
            if message["type"] == command:
                print("  <- %s %s" % (command, json.dumps(message["data"])), flush=True)
                return message["data"]
            if message["type"] == "error":
                raise PageError("%s: error %r while waiting for %r; tty: %s"
                                % (self.name, message["data"], command, self.tty[-3:]))

    def close(self):
        """Closes the page's side and waits for the worker to exit."""
        self._process.stdin.close()
        status = self._process.wait()
        self._console.close()
        if status != 0:
            raise PageError("%s exited with status %d" % (self.name, status))


def record(workers, storage):
    print("recording %s" % RECORDING, flush=True)
    encoder = Worker(os.path.join(workers, "encoder_worker"), storage,
                     os.path.join(storage, "recording.console.log"))
    encoder.send("start", {
        "chromeVersion": 44,
        "filename": RECORDING,
        "videoTrack": {"$track": "screen"},
        "camTrack": {"$track": "camera"},
        "audioTrack": {"$track": "microphone"},
        "camPosition": "topLeft",
    })
    # The positive reply comes once the first picture has set the recorder up; a set-up that
    # fails answers with an "error" instead, and the worker then takes no other "start".
    if encoder.reply("start") is not False:
        raise PageError("start refused")

    def wait_until_recorded(seconds):
        while True:
            message = encoder.next()
            if message["type"] == "error":
                raise PageError("recording: error %r; tty: %s" % (message["data"], encoder.tty[-3:]))
            if (message["type"] == "state" and message["data"]["state"] == "recording"
                    and message["data"]["time"] >= seconds):
                return

    wait_until_recorded(PAUSE_AT)
    encoder.send("pause", {})
    if encoder.reply("pause") is not False:
        raise PageError("pause refused")
    time.sleep(PAUSE_FOR)
    encoder.send("resume", {})
    if encoder.reply("resume") is not False:
        raise PageError("resume refused")

    wait_until_recorded(CAMERA_AS_MAIN_AT)
    # The camera, already the overlay, becomes the main picture too; its 640x480 pictures are
    # scaled into the recording's 1280x720.
    encoder.send("replaceTracks", {"videoTrack": {"$track": "camera"}})
    if encoder.reply("replaceTracks") is not False:
        raise PageError("replaceTracks refused")

    wait_until_recorded(STOP_AT)
    encoder.send("stop", {})
    if encoder.reply("stop") is not False:
        raise PageError("stop refused")
    encoder.close()


def run_edit(editor, config):
    """Sends "start" with config; returns None when it ran to its end, or the refusal text.

    An "edit_failed" on the way means no output, whatever follows it.
    """
    editor.send("start", {"config": json.dumps(config)})
    answer = editor.reply("start")
    if answer is not False:
        return answer
    failed = False
    while True:
        message = editor.next()
        if message["type"] == "error" and message["data"] == "edit_failed":
            failed = True
        elif message["type"] == "error":
            raise PageError("edit: error %r" % message["data"])
        elif message["type"] == "state" and message["data"]["state"] == "started":
            print("     %6.0f of %6.0f ms" % (message["data"]["progressMs"],
                                             message["data"]["totalMs"]), flush=True)
        elif message["type"] == "state" and message["data"]["state"] == "done":
            if failed:
                raise PageError("edit failed, no output; tty: %s" % editor.tty[-3:])
            print("  <- done", flush=True)
            return None


def edit_gif(workers, storage):
    print("editing into %s" % GIF, flush=True)
    editor = Worker(os.path.join(workers, "edit_worker"), storage,
                    os.path.join(storage, "gif.console.log"))
    config = {"inFilename": RECORDING, "outFilename": GIF, "outFormat": "gif",
              "trim": GIF_TRIM}
    refusal = run_edit(editor, config)
    refused_for_size = False
    if refusal is not None:
        # The guard counts the whole input at its own size, whatever the trim keeps; a "scale"
        # is what brings it down. The reason is only in a "tty" line.
        if refusal != "failed to initialize filtering" or not any(
                "File too large for gif export" in line for line in editor.tty):
            raise PageError("GIF refused for another reason: %r; tty: %s"
                            % (refusal, editor.tty[-3:]))
        print("  refused for its size: scaling it down", flush=True)
        refused_for_size = True
        # A refused "start" leaves the worker ready for another one.
        config["scale"] = {"width": 640, "height": 360}
        refusal = run_edit(editor, config)
        if refusal is not None:
            raise PageError("scaled GIF refused: %r; tty: %s" % (refusal, editor.tty[-3:]))
    editor.close()
    return refused_for_size


def edit_webm(workers, storage):
    print("editing into %s" % WEBM, flush=True)
    editor = Worker(os.path.join(workers, "edit_worker"), storage,
                    os.path.join(storage, "webm.console.log"))
    refusal = run_edit(editor, {
        "inFilename": RECORDING, "outFilename": WEBM,
        "trim": {"start": 14, "end": 19},
        "crop": {"top": 0, "left": 0, "width": 960, "height": 540},
        "scale": {"width": 480, "height": 480},
    })
    if refusal is not None:
        raise PageError("WebM edit refused: %r; tty: %s" % (refusal, editor.tty[-3:]))
    editor.close()


def edit_and_cancel(workers, storage):
    print("editing into %s and cancelling" % CANCELLED, flush=True)
    editor = Worker(os.path.join(workers, "edit_worker"), storage,
                    os.path.join(storage, "cancel.console.log"))
    editor.send("start", {"config": json.dumps({"inFilename": RECORDING,
                                                "outFilename": CANCELLED})})
    # A "cancel" counts only once the "start" reply has come; sent earlier it is refused and the
    # edit runs to its end.
    if editor.reply("start") is not False:
        raise PageError("edit refused; tty: %s" % editor.tty[-3:])
    editor.send("cancel", {})
    while True:
        message = editor.next()
        if message["type"] == "cancel":
            print("  <- cancel %s" % json.dumps(message["data"]), flush=True)
            break
        if message["type"] == "state" and message["data"]["state"] == "done":
            raise PageError("the edit ended before the cancel reached it")
        if message["type"] == "error":
            raise PageError("cancel: error %r" % message["data"])
    editor.close()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    workers, storage = sys.argv[1], sys.argv[2]
    os.makedirs(os.path.join(storage, "persistent"), exist_ok=True)
    try:
        record(workers, storage)
        refused_for_size = edit_gif(workers, storage)
        edit_webm(workers, storage)
        edit_and_cancel(workers, storage)
    except PageError as error:
        sys.exit("page: %s" % error)
    print("result: " + json.dumps({"recording": RECORDING, "gif": GIF, "webm": WEBM,
                                   "cancelled": CANCELLED,
                                   "gif_trim": [GIF_TRIM["start"], GIF_TRIM["end"]],
                                   "gif_refused_for_size": refused_for_size}), flush=True)


if __name__ == "__main__":
    main()
