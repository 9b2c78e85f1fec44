"""Test media for auto-annotation tasks: generated videos, a certificate
authority made with openssl, and a loopback HTTPS video server.

    ca = make_ca(tmp_dir)                      # ca.pem, server.pem/key for localhost and 127.0.0.1
    with VideoServer(ca, files={"v.mp4": path}, key="secret") as server:
        server.url("files/v.mp4")              # https://localhost:PORT/files/v.mp4
        server.requests()                      # [(path, Authorization header or None), ...]
        server.agents()                        # [(path, User-Agent header or None), ...]

Routes (NAME is a key of `files`):
    /files/NAME        the file, with Content-Length and byte ranges
    /auth/NAME         the same, only with "Authorization: Key <key>" (401 otherwise)
    /redirect/NAME     302 to /files/NAME on the other host name (127.0.0.1 <-> localhost)
    /redirect-auth/NAME  302 to /auth/NAME on the other host name
    /cut/NAME          promises the whole file, sends the first half and closes
    /once/NAME         the file at the first request, 404 after (gone between probe and transcode)
    /live/SECONDS      a live MPEG-TS stream, chunked, without a length: the first BURST seconds
                       at once, then real time, for SECONDS seconds of stream (one ffmpeg per client)
    /silent/ANY        takes the request and never answers (a source that hangs), until the
                       server closes
    /silent-to-transcode/NAME  the file, but silence to a client whose User-Agent is
                       TRANSCODE_AGENT (a task's ffmpeg run with "-user_agent" TRANSCODE_AGENT in
                       its input options: the probe gets its answer, the transcode hangs)
"""
import contextlib
import http.server
import os
import shutil
import socket
import ssl
import subprocess
import threading
import urllib.parse

from testlib.timescale import scaled

FFMPEG_TIMEOUT = scaled(120)
LIVE_RATE = 10
LIVE_SIZE = "160x120"
# Seconds of a live stream sent at once: ffprobe reads five seconds of stream
# before it answers, and would wait that long on a paced source.
LIVE_BURST = 6
# The User-Agent a test gives a task's ffmpeg to tell it from ffprobe.
TRANSCODE_AGENT = "vantor-test-transcode"


def ffmpeg(*args, cwd=None):
    """Runs ffmpeg quietly; fails on a non-zero exit."""
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True,
                   timeout=FFMPEG_TIMEOUT, cwd=cwd, stdin=subprocess.DEVNULL)


def make_video(path, seconds=3, rate=10, size="160x120", audio=False, extra=()):
    """A test-pattern video (H.264 in MP4 with its index first, unless `path`
    says otherwise)."""
    args = ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}:duration={seconds}"]
    if audio:
        args += ["-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}"]
    args += ["-pix_fmt", "yuv420p"]
    if str(path).endswith(".mp4"):
        args += ["-movflags", "+faststart"]
    ffmpeg(*args, *extra, str(path))
    return path


def make_audio_only(path, seconds=2):
    ffmpeg("-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", str(path))
    return path


class CertificateAuthority:
    """A CA and a server certificate it signed, for localhost and 127.0.0.1."""

    def __init__(self, directory, name="vantor-test-ca"):
        self.directory = str(directory)
        os.makedirs(self.directory, exist_ok=True)
        self.ca_cert = os.path.join(self.directory, "ca.pem")
        self.ca_key = os.path.join(self.directory, "ca.key")
        self.server_cert = os.path.join(self.directory, "server.pem")
        self.server_key = os.path.join(self.directory, "server.key")
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.ca_key,
                      "-out", self.ca_cert, "-days", "2", "-subj", f"/CN={name}")
        csr = os.path.join(self.directory, "server.csr")
        self._openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.server_key, "-out",
                      csr, "-subj", "/CN=localhost")
        ext = os.path.join(self.directory, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        self._openssl("x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key,
                      "-CAcreateserial", "-out", self.server_cert, "-days", "2", "-extfile", ext)

    @staticmethod
    def _openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=scaled(60),
                       stdin=subprocess.DEVNULL)


def make_ca(directory, name="vantor-test-ca"):
    return CertificateAuthority(directory, name)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that reject the certificate or hang up are part of the tests.
        pass


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VantorTestVideo/1"

    def log_message(self, format, *args):
        pass

    @property
    def owner(self):
        return self.server.owner

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        self.owner._record(path, self.headers.get("Authorization"), self.headers.get("User-Agent"))
        parts = path.strip("/").split("/", 1)
        route, name = (parts + [""])[:2]
        if route == "files":
            return self._file(name)
        if route == "auth":
            if self.headers.get("Authorization") != f"Key {self.owner.key}":
                return self._status(401)
            return self._file(name)
        if route in ("redirect", "redirect-auth"):
            target = "files" if route == "redirect" else "auth"
            host = "127.0.0.1" if self.headers.get("Host", "").startswith("localhost") else "localhost"
            self.send_response(302)
            self.send_header("Location", f"https://{host}:{self.owner.port}/{target}/{name}")
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        if route == "cut":
            return self._file(name, cut=True)
        if route == "once":
            if not self.owner._first_time(name):
                return self._status(404)
            return self._file(name)
        if route == "live":
            return self._live(float(name or 60))
        if route == "silent":
            return self._silent()
        if route == "silent-to-transcode":
            if self.headers.get("User-Agent") == TRANSCODE_AGENT:
                return self._silent()
            return self._file(name)
        return self._status(404)

    def _silent(self):
        self.owner._closing.wait()
        self.close_connection = True

    def _status(self, code):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()

    def _file(self, name, cut=False):
        path = self.owner.files.get(name)
        if path is None:
            return self._status(404)
        with open(path, "rb") as f:
            data = f.read()
        start, end = 0, len(data)
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes=") and not cut:
            first, _, last = ranged[6:].partition("-")
            start = int(first or 0)
            end = int(last) + 1 if last else len(data)
            if start >= len(data):
                return self._status(416)
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(data)}")
        else:
            self.send_response(200)
            self.send_header("Accept-Ranges", "none" if cut else "bytes")
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(end - start))
        self.send_header("Connection", "close")
        self.end_headers()
        body = data[start:end]
        if cut:
            body = body[: len(body) // 2]
        try:
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            return
        if cut:
            with contextlib.suppress(OSError):
                self.connection.shutdown(socket.SHUT_RDWR)
        self.close_connection = True

    def _live(self, seconds):
        # Chunked, as live HTTP sources send: the stream has no length, and its
        # last (empty) chunk tells its end from a broken connection.
        self.send_response(200)
        self.send_header("Content-Type", "video/mp2t")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        source = (f"testsrc2=size={LIVE_SIZE}:rate={LIVE_RATE}:duration={seconds},"
                  f"sendcmd=c='{LIVE_BURST}.0 realtime speed 1',realtime=speed=1000")
        proc = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", source, "-f", "mpegts",
             "pipe:1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.owner._add_child(proc)
        try:
            while True:
                chunk = proc.stdout.read1(65536)
                if not chunk:
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
                    with contextlib.suppress(OSError, ValueError):
                        self.connection.unwrap()  # TLS close_notify: a clean end
                    break
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.flush()
        except OSError:
            pass
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            self.owner._remove_child(proc)
        self.close_connection = True


class VideoServer:
    """A loopback HTTPS server of test videos (see the module text)."""

    def __init__(self, ca, files=None, key="test-video-key"):
        self.files = dict(files or {})
        self.key = key
        self._lock = threading.Lock()
        self._requests = []
        self._agents = []
        self._children = set()
        self._served_once = set()
        self._closing = threading.Event()
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.owner = self
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ca.server_cert, ca.server_key)
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        name="test-video-server", daemon=True)
        self._thread.start()

    def url(self, path, host="localhost"):
        return f"https://{host}:{self.port}/{path}"

    def requests(self):
        with self._lock:
            return list(self._requests)

    def _first_time(self, name):
        with self._lock:
            first = name not in self._served_once
            self._served_once.add(name)
            return first

    def agents(self):
        with self._lock:
            return list(self._agents)

    def _record(self, path, authorization, agent):
        with self._lock:
            self._requests.append((path, authorization))
            self._agents.append((path, agent))

    def _add_child(self, proc):
        with self._lock:
            self._children.add(proc)

    def _remove_child(self, proc):
        with self._lock:
            self._children.discard(proc)

    def close(self):
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(scaled(30))
        with self._lock:
            children = list(self._children)
        for proc in children:
            with contextlib.suppress(OSError):
                proc.kill()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def have_media_tools():
    return all(shutil.which(tool) for tool in ("ffmpeg", "ffprobe", "openssl"))
