"""End-to-end tests of tessaloop-info: `fetch` against a stand-in hub on 127.0.0.1
(fake_hub.py) and the report read from the cache it filled.

Usage: info_e2e_test.py <folder of the built tools>
"""

import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_hub import COMMIT, FakeHub, git_blob_sha1  # noqa: E402

TOOL = None

# A model in the shape of the speech tool's: five small files and large weights.
GENERATION = json.dumps({"lang_to_id": {"<|en|>": 50259, "<|zh|>": 50260}}).encode()
WEIGHTS = bytes(range(256)) * 4096  # 1 MiB
MODEL = {
    "config.json": b'{"model_type":"whisper"}\n',
    "generation_config.json": GENERATION,
    "preprocessor_config.json": b'{"feature_size":80}\n',
    "vocab.json": b'{"a":0}\n',
    "added_tokens.json": b'{"<|en|>":50259}\n',
    "model.safetensors": WEIGHTS,
}
REPO = "openai/whisper-base"


def run(arguments, environment):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    env.update(environment)
    done = subprocess.run([TOOL] + arguments, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


class Fetch(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="info-test-")
        self.cache = os.path.join(self.folder.name, "hub")
        self.repository = os.path.join(self.cache, "models--openai--whisper-base")

    def tearDown(self):
        self.folder.cleanup()

    def fetch(self, hub, *arguments):
        return run(["fetch", *arguments],
                   {"HF_ENDPOINT": hub.endpoint, "HF_HUB_CACHE": self.cache,
                    "HOME": self.folder.name})

    def blob(self, name):
        data = MODEL[name]
        digest = hashlib.sha256(data).hexdigest() if name == "model.safetensors" \
            else git_blob_sha1(data)
        return os.path.join(self.repository, "blobs", digest)

    def assert_complete(self):
        with open(os.path.join(self.repository, "refs", "main")) as ref:
            self.assertEqual(ref.read(), COMMIT)
        snapshot = os.path.join(self.repository, "snapshots", COMMIT)
        for name, data in MODEL.items():
            link = os.path.join(snapshot, name)
            self.assertTrue(os.path.islink(link), name)
            self.assertEqual(os.readlink(link),
                             "../../blobs/" + os.path.basename(self.blob(name)))
            with open(link, "rb") as f:
                self.assertEqual(f.read(), data, name)
        leftovers = [n for n in os.listdir(os.path.join(self.repository, "blobs"))
                     if n.endswith(".incomplete")]
        self.assertEqual(leftovers, [])

    def test_a_dropped_connection_is_resumed_and_every_file_checked(self):
        with FakeHub({REPO: MODEL}, drop_first=True) as hub:
            status, out, err = self.fetch(hub, REPO)
            ranges = [r for (method, path, r) in hub.requests if path.startswith("/storage/")]
        self.assertEqual(status, 0, err)
        self.assertEqual(out, os.path.join(self.repository, "snapshots", COMMIT) + "\n")
        self.assert_complete()
        # The first transfer dropped half way; the second asked for the rest.
        self.assertEqual(ranges, [None, "bytes=%d-" % (len(WEIGHTS) // 2)])
        self.assertEqual(
            sorted(err.splitlines()),
            sorted("%s: %d bytes, fetched and checked" % (n, len(d)) for n, d in MODEL.items()))

    def test_a_second_fetch_downloads_nothing(self):
        with FakeHub({REPO: MODEL}) as hub:
            self.assertEqual(self.fetch(hub, REPO)[0], 0)
            before = len(hub.requests)
            status, out, err = self.fetch(hub, REPO)
            downloads = [p for (m, p, r) in hub.requests[before:] if "/resolve/" in p or
                         p.startswith("/storage/")]
        self.assertEqual(status, 0, err)
        self.assertEqual(downloads, [])
        self.assertIn("model.safetensors: %d bytes, already there" % len(WEIGHTS),
                      err.splitlines())

    def test_a_partial_file_on_disk_is_continued(self):
        os.makedirs(os.path.join(self.repository, "blobs"))
        with open(self.blob("model.safetensors") + ".incomplete", "wb") as f:
            f.write(WEIGHTS[:1000])
        with FakeHub({REPO: MODEL}) as hub:
            status, _, err = self.fetch(hub, REPO, "model.safetensors")
            ranges = [r for (m, p, r) in hub.requests if p.startswith("/storage/")]
        self.assertEqual(status, 0, err)
        self.assertEqual(ranges, ["bytes=1000-"])
        with open(os.path.join(self.repository, "snapshots", COMMIT, "model.safetensors"),
                  "rb") as f:
            self.assertEqual(f.read(), WEIGHTS)

    def test_a_file_that_does_not_match_its_hash_is_refused_and_removed(self):
        with FakeHub({REPO: MODEL}, wrong_hash=[(REPO, "model.safetensors")]) as hub:
            named = hub.hash_of(REPO, "model.safetensors")
            status, out, err = self.fetch(hub, REPO)
        self.assertEqual(status, 4)
        self.assertEqual(out, "")
        self.assertEqual(err.splitlines()[-1], "tessaloop-info: model.safetensors: the download "
                         "does not match its hash " + named)
        blobs = os.listdir(os.path.join(self.repository, "blobs"))
        self.assertFalse([b for b in blobs if b.startswith(named)], blobs)
        self.assertFalse(os.path.lexists(
            os.path.join(self.repository, "snapshots", COMMIT, "model.safetensors")))
        self.assertFalse(os.path.exists(os.path.join(self.repository, "refs", "main")))

    def test_refusals(self):
        with FakeHub({REPO: MODEL}) as hub:
            cases = [
                (["openai/no-such-model"], 3, "tessaloop-info: openai/no-such-model@main: "
                 "no such model or revision (HTTP 404)"),
                ([REPO, "--revision", "v9"], 3, "tessaloop-info: openai/whisper-base@v9: "
                 "no such model or revision (HTTP 404)"),
                ([REPO, "no-such-file.bin"], 3,
                 "tessaloop-info: openai/whisper-base@main has no file no-such-file.bin"),
                (["../escape"], 2, "tessaloop-info: not a model name: ../escape"),
                ([], 2, "Usage: tessaloop-info [--no-verify] | tessaloop-info fetch "
                 "<owner/name> [--revision <rev>] [<file>...]"),
            ]
            for arguments, want_status, want_err in cases:
                with self.subTest(arguments=arguments):
                    status, out, err = self.fetch(hub, *arguments)
                    self.assertEqual((status, out, err), (want_status, "", want_err + "\n"))

    def test_no_hub_answering(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        status, out, err = run(["fetch", REPO], {"HF_ENDPOINT": "http://127.0.0.1:%d" % port,
                                                 "HF_HUB_CACHE": self.cache})
        self.assertEqual((status, out), (3, ""))
        self.assertTrue(err.startswith("tessaloop-info: http://127.0.0.1:%d: " % port), err)

    def test_the_report_reads_the_fetched_model(self):
        with FakeHub({REPO: MODEL}) as hub:
            self.assertEqual(self.fetch(hub, REPO)[0], 0)
        environment = {"HF_HUB_CACHE": self.cache, "HOME": self.folder.name}

        def report(*arguments):
            status, out, err = run(list(arguments), environment)
            self.assertEqual((status, err), (0, ""))
            self.assertTrue(out.endswith("\n") and out.count("\n") == 1)
            return json.loads(out)

        document = report()
        speech = [m for m in document["models"] if m["name"] == REPO]
        self.assertEqual(len(speech), 1)
        self.assertEqual(speech[0]["path"], os.path.join(self.repository, "snapshots", COMMIT))
        self.assertEqual(speech[0]["bytes"], sum(len(d) for d in MODEL.values()))
        self.assertEqual((speech[0]["complete"], speech[0]["verified"]), (True, True))
        self.assertEqual(document["speech"]["languages"], ["en", "zh"])
        self.assertEqual(document["speech"]["modelForChinese"]["model"], REPO)
        self.assertIn("openai/whisper-small", document["speech"]["advice"])
        hub_cache = [c for c in document["caches"] if c["path"] == self.cache]
        # The blobs and refs/main; links take no bytes.
        self.assertEqual(hub_cache[0]["bytes"], sum(len(d) for d in MODEL.values()) + len(COMMIT))
        self.assertEqual(set(document["tools"]), {
            "tessaloop-ios-capture", "tessaloop-camera-analysis", "tessaloop-system-speech",
            "velmora-window-resize", "tessaloop-person-segmentation",
            "tessaloop-shortcut-monitor", "tessaloop-info"})
        self.assertTrue(all(t["present"] for t in document["tools"].values()))
        self.assertEqual(document["display"],
                         {"DISPLAY": None, "connects": False, "record": False})

        # One flipped byte, the same size: status would not see it; the report does.
        with open(self.blob("model.safetensors"), "r+b") as f:
            f.seek(12345)
            f.write(b"\xff")
        self.assertEqual([m["verified"] for m in report()["models"] if m["name"] == REPO],
                         [False])
        self.assertEqual([m["verified"] for m in report("--no-verify")["models"]
                          if m["name"] == REPO], [None])


if __name__ == "__main__":
    TOOL = os.path.join(os.path.abspath(sys.argv.pop(1)), "tessaloop-info")
    unittest.main(verbosity=2)
