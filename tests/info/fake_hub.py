"""A stand-in for the model hub on 127.0.0.1, in the hub's URL shape, for the tests of
`tessaloop-info fetch`:

  GET  /api/models/<owner>/<name>/revision/<rev>  {"sha": <commit>, "siblings": [...]}
  HEAD /<owner>/<name>/resolve/<rev>/<file>       small files: 200 with ETag (git blob SHA-1);
                                                  large files: 302 to /storage/<sha256> with
                                                  X-Linked-Etag and X-Linked-Size
  GET  the same                                   the bytes (large files through the redirect)
  GET  /storage/<sha256>                          the bytes, with Range support

Each repository is a dict of file name -> bytes; files of `large` names are served as the
hub serves its large (LFS) files. Faults, per server: `drop_first` cuts the first full
download of each large file in the middle (the connection closes), `wrong_hash` names a
hash for a large file that its bytes do not have. Every request line is kept in
`requests` (method, path, Range header).
"""

import hashlib
import http.server
import json
import threading

COMMIT = "0123456789abcdef0123456789abcdef01234567"


def git_blob_sha1(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class FakeHub:
    def __init__(self, repositories, large=("model.safetensors",), drop_first=False,
                 wrong_hash=()):
        self.repositories = repositories
        self.large = set(large)
        self.drop_first = drop_first
        self.wrong_hash = set(wrong_hash)
        self.requests = []
        self.dropped = set()
        self.storage = {}
        for repo, files in repositories.items():
            for name, data in files.items():
                if name in self.large:
                    self.storage[self.hash_of(repo, name)] = data
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                hub.answer(self, head=True)

            def do_GET(self):
                hub.answer(self, head=False)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *args):
        self.server.shutdown()
        self.server.server_close()

    def hash_of(self, repo, name):
        data = self.repositories[repo][name]
        if name in self.large:
            if (repo, name) in self.wrong_hash:
                return hashlib.sha256(data + b"changed").hexdigest()
            return hashlib.sha256(data).hexdigest()
        return git_blob_sha1(data)

    def send(self, handler, status, headers, body=b"", head=False):
        handler.send_response(status)
        for key, value in headers.items():
            handler.send_header(key, value)
        if "Content-Length" not in headers:
            handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        if not head:
            handler.wfile.write(body)

    def answer(self, handler, head):
        path = handler.path.split("?")[0]
        self.requests.append((handler.command, path, handler.headers.get("Range")))
        parts = path.strip("/").split("/")
        if path.startswith("/api/models/") and len(parts) >= 6 and parts[4] == "revision":
            repo = parts[2] + "/" + parts[3]
            if repo not in self.repositories or parts[5] not in ("main", COMMIT):
                return self.send(handler, 404, {"Content-Type": "application/json"},
                                 b'{"error":"Repository not found"}', head)
            listing = {"id": repo, "sha": COMMIT,
                       "siblings": [{"rfilename": n} for n in sorted(self.repositories[repo])]}
            return self.send(handler, 200, {"Content-Type": "application/json"},
                             json.dumps(listing).encode(), head)
        if len(parts) >= 5 and parts[2] == "resolve":
            repo = parts[0] + "/" + parts[1]
            name = "/".join(parts[4:])
            files = self.repositories.get(repo, {})
            if name not in files or parts[3] not in ("main", COMMIT):
                return self.send(handler, 404, {"X-Error-Code": "EntryNotFound"}, b"", head)
            data = files[name]
            common = {"X-Repo-Commit": COMMIT}
            if name in self.large:
                digest = self.hash_of(repo, name)
                return self.send(handler, 302, dict(common, **{
                    "Location": "/storage/%s?signature=x" % hashlib.sha256(data).hexdigest(),
                    "X-Linked-Etag": '"%s"' % digest, "X-Linked-Size": str(len(data)),
                    "ETag": '"%s"' % git_blob_sha1(b"pointer")}), b"", head)
            return self.send(handler, 200, dict(common, ETag='"%s"' % git_blob_sha1(data)),
                             data, head)
        if len(parts) == 2 and parts[0] == "storage":
            data = next((d for d in self.storage.values()
                         if hashlib.sha256(d).hexdigest() == parts[1]), None)
            if data is None:
                return self.send(handler, 404, {}, b"", head)
            start = 0
            range_header = handler.headers.get("Range")
            if range_header and range_header.startswith("bytes="):
                start = int(range_header[6:].split("-")[0])
            if start >= len(data) and data:
                return self.send(handler, 416, {}, b"", head)
            body = data[start:]
            headers = {"Content-Length": str(len(body)), "Accept-Ranges": "bytes"}
            status = 200
            if start:
                status = 206
                headers["Content-Range"] = "bytes %d-%d/%d" % (start, len(data) - 1, len(data))
            if self.drop_first and not start and parts[1] not in self.dropped and not head:
                # Half the bytes, then the connection closes.
                self.dropped.add(parts[1])
                handler.send_response(status)
                for key, value in headers.items():
                    handler.send_header(key, value)
                handler.end_headers()
                handler.wfile.write(body[: len(body) // 2])
                handler.wfile.flush()
                handler.close_connection = True
                return
            return self.send(handler, status, headers, body, head)
        return self.send(handler, 404, {}, b"", head)
