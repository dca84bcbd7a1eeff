#!/usr/bin/env python3
"""A host application's side of the Tessaloop tools, in Python's standard library only.

Each function starts one tool as a child process with an argument vector (no shell),
reads its standard output and standard error at the same time (a full pipe would stall
the tool), and turns what the tool printed and its exit status into a value or a
ToolFailure that carries the tool's own message. docs/host-integration.md is the
reference for every line and status used here.

Run it as a program to see every tool once:

    python3 examples/host.py --bin build/release/bin --video clip.mp4 [--devices devices.json]
"""

import argparse
import json
import os
import queue
import struct
import subprocess
import sys
import threading
import time


class ToolFailure(Exception):
    """A tool ended with a status other than success; `message` is its own line."""

    def __init__(self, tool, status, message, meaning):
        super().__init__("%s: %s (status %s: %s)" % (tool, message, status, meaning))
        self.tool, self.status, self.message, self.meaning = tool, status, message, meaning


# What each exit status means, per tool (docs/host-integration.md, "Exit status").
MEANINGS = {
    "tessaloop-ios-capture": {2: "usage", 3: "device not found", 4: "no frames",
                              5: "camera access denied", 6: "cannot open device or file",
                              7: "writing or finishing failed"},
    "tessaloop-camera-analysis": {2: "usage", 3: "not a readable video",
                                  4: "cannot serialise", 5: "model missing or video unreadable"},
    "tessaloop-system-speech": {2: "usage", 3: "unreadable or too long chunk",
                                4: "no recogniser for the locale", 5: "recogniser unavailable",
                                6: "recognition failed", 7: "timed out", 8: "no permission"},
    "tessaloop-person-segmentation": {2: "usage", 3: "unreadable video",
                                      4: "model unavailable or segmentation failed"},
}


class Tools:
    def __init__(self, bin_dir, environment=None):
        self.bin_dir = bin_dir
        self.environment = dict(os.environ if environment is None else environment)

    # -- plumbing -------------------------------------------------------------------------
    def start(self, tool, *arguments, stdin=subprocess.DEVNULL):
        return subprocess.Popen([os.path.join(self.bin_dir, tool), *arguments],
                                stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.environment)

    @staticmethod
    def lines(stream, sink):
        """Reads `stream` line by line on a thread of its own into the queue `sink`."""
        def pump():
            for line in stream:
                sink.put(line.decode("utf-8", "replace").rstrip("\n"))
            sink.put(None)
        thread = threading.Thread(target=pump, daemon=True)
        thread.start()
        return thread

    def run(self, tool, *arguments, on_stderr_line=None):
        """Runs a tool that answers and ends: (status, stdout bytes, stderr lines)."""
        process = self.start(tool, *arguments)
        errors = queue.Queue()
        reader = self.lines(process.stderr, errors)
        out = process.stdout.read()
        process.wait()
        reader.join()
        process.stdout.close()
        process.stderr.close()
        lines = []
        while (line := errors.get()) is not None:
            lines.append(line)
            if on_stderr_line:
                on_stderr_line(line)
        return process.returncode, out, lines

    @staticmethod
    def failure(tool, status, message):
        if status < 0:
            return ToolFailure(tool, status, message, "ended by signal %d: a crash" % -status)
        return ToolFailure(tool, status, message, MEANINGS.get(tool, {}).get(status, "unknown"))

    # -- tessaloop-ios-capture ------------------------------------------------------------
    def list_devices(self, wait_ms=1200):
        tool = "tessaloop-ios-capture"
        status, out, err = self.run(tool, "list", "--wait", str(wait_ms))
        if status != 0:
            raise self.failure(tool, status, err[-1] if err else "")
        return json.loads(out)

    def record(self, device_id, output_path, plan=(("stop", 3.0),)):
        """Records `device_id`; `plan` is a list of (control line, seconds after the
        previous one). Returns the absolute path of the finished file; a disconnect still
        gives the file (the outcome line is in self.last_record_warnings)."""
        tool = "tessaloop-ios-capture"
        config = json.dumps({"deviceId": device_id, "outputPath": output_path})
        process = self.start(tool, "record", config, stdin=subprocess.PIPE)
        out, err = queue.Queue(), queue.Queue()
        readers = [self.lines(process.stdout, out), self.lines(process.stderr, err)]
        try:
            for line, delay in plan:
                time.sleep(delay)
                process.stdin.write((line + "\n").encode())
                process.stdin.flush()
        except BrokenPipeError:
            pass  # the tool already ended: its status says why
        try:
            process.stdin.close()  # the end of input counts as stop
        except BrokenPipeError:
            pass
        process.wait()
        for reader in readers:
            reader.join()
        process.stdout.close()
        process.stderr.close()
        stdout_lines, stderr_lines = drain(out), drain(err)
        started = "Recording started" in stdout_lines
        self.last_record_warnings = stderr_lines
        if process.returncode != 0:
            raise self.failure(tool, process.returncode, stderr_lines[-1] if stderr_lines else "")
        prefix = "Recording stopped. Output path: "
        done = [line[len(prefix):] for line in stdout_lines if line.startswith(prefix)]
        if not started or not done:
            raise ToolFailure(tool, 0, "no outcome line", "unexpected")
        return done[0]

    # -- tessaloop-camera-analysis --------------------------------------------------------
    def analyse_camera(self, video, expressions=True, on_progress=None):
        tool = "tessaloop-camera-analysis"
        arguments = [video] + ([] if expressions else ["--no-expressions"])
        messages = []

        def stderr_line(line):
            if line.startswith("progress "):
                if on_progress:
                    on_progress(float(line.split()[1]))
            else:
                messages.append(line)
        status, out, _ = self.run(tool, *arguments, on_stderr_line=stderr_line)
        if status != 0:
            raise self.failure(tool, status, messages[-1] if messages else "")
        document = json.loads(out)
        if "expressions" in document:
            fields = document["expressions"]["fields"]
            document["expressions"]["rows"] = [dict(zip(fields, row))
                                               for row in document["expressions"]["samples"]]
        return document

    # -- tessaloop-system-speech ----------------------------------------------------------
    def speech_status(self, locale):
        status, out, _ = self.run("tessaloop-system-speech", "status", locale)
        document = json.loads(out)
        if status != 0:
            raise self.failure("tessaloop-system-speech", status, document.get("error", ""))
        return document

    def transcribe(self, chunk, locale):
        tool = "tessaloop-system-speech"
        status, out, _ = self.run(tool, "transcribe", chunk, locale)
        document = json.loads(out)
        if status != 0:
            raise self.failure(tool, status, document.get("error", ""))
        return document["cues"]

    # -- tessaloop-person-segmentation ----------------------------------------------------
    def masks(self, video, *options, on_progress=None):
        """Yields the header, then (time in ms, mask bytes) per taken frame."""
        tool = "tessaloop-person-segmentation"
        process = self.start(tool, video, *options)
        err = queue.Queue()
        reader = self.lines(process.stderr, err)
        messages = []

        def take_stderr():
            while not err.empty():
                line = err.get()
                if line is None:
                    continue
                if line.startswith("PROGRESS "):
                    if on_progress:
                        on_progress(float(line.split()[1]))
                else:
                    messages.append(line)
        try:
            header_line = process.stdout.readline()
            if header_line:
                header = json.loads(header_line)
                yield header
                size = header["width"] * header["height"]
                while True:
                    record = read_exactly(process.stdout, 8 + size)
                    if record is None:
                        break
                    (time_ms,) = struct.unpack("<d", record[:8])
                    take_stderr()
                    yield time_ms, record[8:]
        finally:
            process.stdout.close()  # a host that stops early closes the pipe: SIGPIPE ends it
            process.wait()
            reader.join()
            process.stderr.close()
            take_stderr()
        if process.returncode != 0 and process.returncode != -13:
            raise self.failure(tool, process.returncode, messages[-1] if messages else "")

    # -- velmora-window-resize ------------------------------------------------------------
    def window_access(self):
        _, out, _ = self.run("velmora-window-resize", "--check-permission")
        return json.loads(out)

    def resize_window(self, request):
        """The answer; "success" false with "reason" conflict, unsupported, invalid or
        permission (docs/host-integration.md). The status is always 0."""
        _, out, _ = self.run("velmora-window-resize", json.dumps(request))
        return json.loads(out)

    # -- tessaloop-shortcut-monitor -------------------------------------------------------
    def shortcuts(self):
        return ShortcutMonitor(self)


class ShortcutMonitor:
    """Runs the monitor until stop(): `state` is "ready" or "unavailable: <why>", and
    `keys` a queue of the shortcuts pressed, each {"key", "mods", "t", ...}."""

    def __init__(self, tools):
        self.process = tools.start("tessaloop-shortcut-monitor", stdin=subprocess.PIPE)
        self.keys = queue.Queue()
        self.ready = threading.Event()
        self.state = None
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()
        # Nothing goes to standard error; it is drained all the same.
        self.errors = queue.Queue()
        self.error_reader = Tools.lines(self.process.stderr, self.errors)

    def read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if line == "READY":
                self.state = "ready"
                self.ready.set()
            elif line.startswith("UNAVAILABLE "):
                self.state = "unavailable: " + line.split(" ", 1)[1]
                self.ready.set()
            elif line.startswith("KEY "):
                self.keys.put(json.loads(line[4:]))
        if self.state is None:
            self.state = "ended"
        self.ready.set()

    def wait_ready(self, timeout=30):
        self.ready.wait(timeout)
        return self.state

    def stop(self):
        try:
            self.process.stdin.write(b"stop\n")
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        status = self.process.wait(timeout=10)
        self.thread.join()
        self.error_reader.join()
        self.process.stdout.close()
        self.process.stderr.close()
        return status


def drain(sink):
    lines = []
    while (line := sink.get()) is not None:
        lines.append(line)
    return lines


def read_exactly(stream, count):
    data = bytearray()
    while len(data) < count:
        piece = stream.read(count - len(data))
        if not piece:
            return None  # the end of the stream (a cut record counts as its end)
        data += piece
    return bytes(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="the folder of the tools")
    parser.add_argument("--video", required=True, help="a video for the analysis tools")
    parser.add_argument("--devices", help="a virtual-device file for ios-capture")
    args = parser.parse_args()
    environment = dict(os.environ)
    if args.devices:
        environment["TESSALOOP_VIRTUAL_DEVICES"] = os.path.abspath(args.devices)
    tools = Tools(args.bin, environment)

    listing = tools.list_devices()
    print("devices:", [d["name"] for d in listing["devices"]], listing["cameraAccess"])
    for device in listing["devices"][:1]:
        path = tools.record(device["id"], "host-example.mp4",
                            plan=[("pause", 1.0), ("resume", 1.0), ("stop", 1.0)])
        print("recorded:", path)
    document = tools.analyse_camera(args.video)
    print("faces:", len(document["faces"]), "expression rows:",
          len(document.get("expressions", {}).get("rows", [])))
    frames = tools.masks(args.video)
    header = next(frames)
    count = sum(1 for _ in frames)
    print("masks: %d of %dx%d" % (count, header["width"], header["height"]))
    print("speech:", tools.speech_status("en-US"))
    print("window access:", tools.window_access())
    monitor = tools.shortcuts()
    print("shortcut monitor:", monitor.wait_ready())
    monitor.stop()


if __name__ == "__main__":
    try:
        main()
    except ToolFailure as failure:
        print(failure, file=sys.stderr)
        sys.exit(1)
