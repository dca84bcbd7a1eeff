"""Runs examples/host.py against the built tools: every tool once through the example's
functions, with its documented failures.

Usage: host_e2e_test.py <folder of the built tools> <project root>
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN = os.path.abspath(sys.argv.pop(1))
ROOT = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import host  # noqa: E402

DEVICES = ('{"devices":[{"id":"PHONE-1","name":"Test iPhone","model":"iPhone14,2",'
           '"transport":"usb ","mediaTypes":["muxx","soun"],'
           '"video":{"frameRate":30,"segments":[{"width":360,"height":640}]}}]}')


class Host(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="host-example-")
        cls.clip = os.path.join(cls.folder.name, "clip.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=size=640x360:rate=30:duration=2", "-pix_fmt", "yuv420p",
                        cls.clip], check=True)
        devices = os.path.join(cls.folder.name, "devices.json")
        with open(devices, "w") as f:
            f.write(DEVICES)
        environment = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        environment["TESSALOOP_VIRTUAL_DEVICES"] = devices
        cls.tools = host.Tools(BIN, environment)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def assertFails(self, status, message, call, *arguments, **options):
        with self.assertRaises(host.ToolFailure) as caught:
            result = call(*arguments, **options)
            if hasattr(result, "__next__"):
                list(result)
        self.assertEqual((caught.exception.status, caught.exception.message), (status, message))

    def test_ios_capture_lists_and_records_with_pause_and_resume(self):
        listing = self.tools.list_devices(wait_ms=0)
        self.assertEqual([(d["id"], d["kind"], d["hasAudio"]) for d in listing["devices"]],
                         [("PHONE-1", "iphone", True)])
        output = os.path.join(self.folder.name, "phone.mp4")
        path = self.tools.record("PHONE-1", output,
                                 plan=[("pause", 1.0), ("resume", 1.0), ("stop", 1.0)])
        self.assertEqual(path, output)
        self.assertGreater(os.path.getsize(path), 0)
        self.assertFails(3, "IOS_DEVICE_NOT_FOUND", self.tools.record, "GONE",
                         os.path.join(self.folder.name, "gone.mp4"), plan=[])
        self.assertFails(6, "IOS_CAPTURE_FAILED: Is a directory", self.tools.record, "PHONE-1",
                         self.folder.name, plan=[])

    def test_camera_analysis_and_its_failures(self):
        progress = []
        document = self.tools.analyse_camera(self.clip, on_progress=progress.append)
        self.assertEqual(document["faces"], [])
        self.assertEqual(len(document["expressions"]["fields"]), 17)
        self.assertEqual(progress, sorted(progress))
        self.assertTrue(progress)
        self.assertEqual(list(self.tools.analyse_camera(self.clip, expressions=False)), ["faces"])
        self.assertFails(3, "Invalid camera duration", self.tools.analyse_camera,
                         os.path.join(self.folder.name, "missing.mp4"))

    def test_segmentation_masks_are_read_record_by_record(self):
        frames = self.tools.masks(self.clip)
        header = next(frames)
        self.assertEqual((header["width"], header["height"]), (512, 288))
        records = list(frames)
        self.assertEqual(len(records), 60)
        times = [t for t, _ in records]
        self.assertEqual(times, sorted(times))
        self.assertTrue(all(len(mask) == 512 * 288 for _, mask in records))
        # A host that stops early closes the pipe; that is no failure.
        early = self.tools.masks(self.clip)
        next(early)
        next(early)
        early.close()
        self.assertFails(2, "Usage: tessaloop-person-segmentation <video> [--quality "
                         "balanced|accurate] [--max-side N] [--max-fps N]", self.tools.masks,
                         "--quality")
        self.assertFails(3, "UNREADABLE no video track", self.tools.masks,
                         os.path.join(self.folder.name, "missing.mp4"))
        broken = host.Tools(BIN, dict(self.tools.environment,
                                      TESSALOOP_SEGMENTATION_MODELS="/nowhere"))
        self.assertFails(4, "SEGMENTATION model unavailable: /nowhere/"
                         "selfie_segmentation_landscape.tflite: No such file or directory",
                         broken.masks, self.clip)

    def test_speech_status_and_failures(self):
        status = self.tools.speech_status("xx-YY")
        self.assertEqual((status["supported"], status["error"]), (False, "系统不支持当前语音语言。"))
        self.assertFails(2, "请提供本地音频片段的绝对路径。", self.tools.transcribe, "chunk.wav",
                         "en-US")
        self.assertFails(3, "无法读取语音片段，请检查音频文件是否完整。", self.tools.transcribe,
                         "/nowhere/chunk.wav", "en-US")

    def test_desktop_tools_without_a_display(self):
        self.assertEqual(self.tools.window_access(), {"reason": "permission", "success": False})
        self.assertEqual(self.tools.resize_window({"windowId": 0}),
                         {"reason": "invalid", "success": False})
        monitor = self.tools.shortcuts()
        self.assertEqual(monitor.wait_ready(), "unavailable: no-permission")
        self.assertEqual(monitor.stop(), 0)

    @unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"), "needs Xvfb, xdotool")
    def test_shortcuts_on_a_private_display(self):
        read, write = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
                                   "-screen", "0", "640x480x24"], pass_fds=[write],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        try:
            with os.fdopen(read) as f:
                display = ":" + f.readline().strip()
            tools = host.Tools(BIN, dict(self.tools.environment, DISPLAY=display))
            monitor = tools.shortcuts()
            self.assertEqual(monitor.wait_ready(), "ready")
            subprocess.run(["xdotool", "key", "ctrl+shift+k"], check=True,
                           env=dict(os.environ, DISPLAY=display))
            key = monitor.keys.get(timeout=60)
            self.assertEqual((key["key"], key["mods"], key["repeat"], key["secure"]),
                             ("K", ["ctrl", "shift"], False, False))
            self.assertEqual(monitor.stop(), 0)
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
