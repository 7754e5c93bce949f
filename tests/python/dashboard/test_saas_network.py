"""The dashboard client against servers that misbehave: redirect elsewhere, never answer,
answer far too much, or cannot be reached. Real servers on 127.0.0.1; everything that
remembers a server runs in a fresh interpreter with its own data folder."""
import json
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import os
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from db_fixtures import run_fresh
from test_saas import closed_url  # noqa: F401  (a port where nothing listens)

PASSWORD = "s3cret-pw"


class Server:
    """An HTTP server in a thread. `routes` maps a path to (status, headers, body size or
    bytes); unknown paths answer 200 with {"uuid": "remote-db"}. Every request is recorded."""

    def __init__(self, routes=None):
        self.routes = dict(routes or {})
        self.requests = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                server.requests.append((self.path, raw.decode(errors="replace"), self.headers.get("Authorization")))
                status, headers, body = server.routes.get(self.path, (200, {}, b'{"uuid": "remote-db"}'))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                size = body if isinstance(body, int) else len(body)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                try:
                    if isinstance(body, int):
                        chunk = b" " * (1 << 20)
                        for _ in range(body >> 20):
                            self.wfile.write(chunk)
                    else:
                        self.wfile.write(body)
                except OSError:
                    pass  # the client stopped reading

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def paths(self):
        return [path for path, _, _ in self.requests]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Silent:
    """Accepts connections and never answers, until closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for conn in self.held:
            conn.close()


@pytest.fixture
def servers():
    made = []

    def make(cls=Server, *args):
        s = cls(*args)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


REMEMBER = """
from ravo_core import saas
from ravo_core.db.models import Config, get_session

def remember(url, token="tok"):
    with get_session() as s:
        Config.set(s, saas.SERVER_URL, url)
        Config.set(s, saas.SERVER_TOKEN, token)
    getattr(saas, "__current_config").update(server=None, token=None)  # read the rows again
"""


def test_redirects_elsewhere_carry_no_token(servers, tmp_path):
    elsewhere = servers()
    home = servers()
    home.routes.update({
        "/api/test-token": (307, {"Location": elsewhere.url + "/api/test-token"}, b""),
        "/api/submit": (307, {"Location": elsewhere.url + "/api/submit"}, b""),
        "/moved/api/test-token": (308, {"Location": "/api/v2/test-token"}, b""),
    })
    moved = home.url + "/moved"
    out = run_fresh(REMEMBER + """
import json
from ravo_core import Project, ravo_login
r = ravo_login(%r, "the-token")
remember(%r, "the-token")
Project("redirected")
print(json.dumps([r.connected, r.message]))
""" % (home.url, home.url), tmp_path, expect_ok=False)
    assert out.returncode == 0, out.stderr
    connected, message = json.loads(out.stdout.strip().splitlines()[-1])
    assert not connected
    assert message.startswith("Failed to connect to %s: refused a redirect to another server" % home.url), message
    assert "Dashboard submission to %s/api/submit failed: refused a redirect" % home.url in out.stderr
    assert elsewhere.requests == []
    assert home.paths() == ["/api/test-token", "/api/submit"]

    # Within the same server a redirect is followed, token and all.
    home.routes["/api/test-token"] = (307, {"Location": "/api/v2/test-token"}, b"")
    out = run_fresh("""
import json
from ravo_core import ravo_login
print(json.dumps(ravo_login(%r, "the-token").connected))
""" % home.url, tmp_path / "again")
    assert out is True
    assert home.paths()[-2:] == ["/api/test-token", "/api/v2/test-token"]
    assert json.loads(home.requests[-1][1]) == {"token": "the-token"}


def test_no_password_from_the_url_is_shown(servers, closed_url, tmp_path):
    live = servers()
    with_password = lambda url: url.replace("http://", "http://ann:%s@" % PASSWORD)  # noqa: E731
    out = run_fresh(REMEMBER + """
import json
from ravo_core import Project, ravo_login
refused = ravo_login(%r, "tok")
accepted = ravo_login(%r, "tok")
stored = saas.get_server_config()[0]
remember(%r)
Project("unreachable")
print(json.dumps([refused.message, accepted.connected, stored]))
""" % (with_password(closed_url) + "/x", with_password(live.url), with_password(closed_url)), tmp_path,
        expect_ok=False)
    assert out.returncode == 0, out.stderr
    refused, accepted, stored = json.loads(out.stdout.strip().splitlines()[-1])
    assert refused.startswith("Failed to connect to %s: " % closed_url), refused
    assert accepted is True
    # The stored setting and the request keep the user information; only what is shown drops it.
    assert stored == with_password(live.url)
    assert live.requests[0][2] is not None and live.requests[0][2].startswith("Basic ")
    assert "Dashboard submission to %s/api/submit failed: " % closed_url in out.stderr
    assert PASSWORD not in refused and PASSWORD not in out.stderr


def test_huge_answers_cost_no_memory(servers, tmp_path):
    big = servers()
    big.routes["/api/test-token"] = (200, {}, 200 << 20)
    big.routes["/api/submit"] = (200, {}, 200 << 20)
    # Registered before the package, so it runs after the package's wait for submissions.
    out = run_fresh("""
import atexit, json, resource
peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
result = {}
atexit.register(lambda: print(json.dumps(dict(result, after_submit=peak()))))
""" + REMEMBER + """
from ravo_core import Project, ravo_login
from ravo_core.db.models import get_session
Project("warm up")
result["before"] = peak()
r = ravo_login(%r, "tok")
result.update(message=r.message, after_login=peak())
remember(%r)
Project("posted")
""" % (big.url, big.url), tmp_path)
    assert out["message"].startswith("Failed to connect to %s: the answer is larger than 1048576 bytes" % big.url)
    assert out["after_login"] - out["before"] < 50, out
    assert out["after_submit"] - out["before"] < 50, out
    assert big.paths() == ["/api/test-token", "/api/submit"]


def test_interrupts_end_a_hung_login_and_the_wait_at_exit(servers, tmp_path):
    silent = servers(Silent)
    out = run_fresh("""
import json, os, signal, threading, time
from ravo_core import ravo_login
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    ravo_login(%r, "tok")
    raised = None
except KeyboardInterrupt:
    raised = "KeyboardInterrupt"
print(json.dumps([raised, time.monotonic() - start]))
""" % silent.url, tmp_path)
    raised, seconds = out
    assert raised == "KeyboardInterrupt" and seconds < 10  # a silent server holds a login 60 s

    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "exit"))
    # "ready" comes from an exit handler registered after the package's own, so it runs just
    # before the package's wait: a loaded machine cannot make the interrupt arrive too early.
    code = REMEMBER + """
import atexit
from ravo_core import Project
remember(%r)
Project("never answered")
atexit.register(lambda: print("ready", flush=True))
""" % silent.url
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)  # well into the wait at exit
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
        waited = time.monotonic() - sent
    finally:
        child.kill()
    assert waited < 5, err  # the wait at exit is bounded at 10 s
    assert "Dashboard submissions not sent before exit: 1" in err
    assert "Traceback" not in err


def test_a_server_that_never_answers_costs_no_record(servers, tmp_path):
    silent = servers(Silent)
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path))
    code = REMEMBER + """
import json, os, resource, tempfile
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
from ravo_core import Project
from ravo_core.db.models import ProjectRecord
remember(%r)
for i in range(1000):
    Project("p%%d" %% i)
with get_session() as s:
    stored = s.query(ProjectRecord).filter(ProjectRecord.name.like("p%%")).count()
files = [tempfile.TemporaryFile() for _ in range(100)]
print(json.dumps({"stored": stored, "fds": len(os.listdir("/proc/self/fd"))}), flush=True)
""" % silent.url
    # Standard error goes to a file: hundreds of reports would fill a pipe nobody reads yet.
    with open(tmp_path / "stderr.txt", "w+") as errors:
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, stdout=subprocess.PIPE,
                                 stderr=errors, text=True)
        try:
            line = child.stdout.readline()
            silent.close()  # posts still waiting now fail at once, so the child exits promptly
            child.wait(timeout=60)
        finally:
            child.kill()
        errors.seek(0)
        err = errors.read()
    assert child.returncode == 0, err
    result = json.loads(line)
    assert result["stored"] == 1000
    assert result["fds"] < 200, result  # 100 of them are the temporary files
    # The first drop is described; every later one (refused by the full queue, or failed once
    # the server went away) is only counted, in one line at exit.
    lines = err.splitlines()
    assert lines[0] == "Dashboard submission to %s/api/submit dropped: too many submissions are waiting" % silent.url
    more = re.fullmatch(r"ravo_core: (\d+) more dashboard submissions were dropped", lines[-1])
    unsent = re.fullmatch(r"Dashboard submissions not sent before exit: (\d+)", lines[-2])
    assert more and len(lines) == 2 + bool(unsent), err[-2000:]
    assert 1 + int(more.group(1)) + (int(unsent.group(1)) if unsent else 0) == 1000
    assert len(silent.held) <= 4


@pytest.mark.parametrize("records, last_line", [
    (1, None),
    (2, "ravo_core: 1 more dashboard submission was dropped"),
    (40, "ravo_core: 39 more dashboard submissions were dropped"),
])
def test_failed_submissions_after_the_first_are_counted_at_exit(closed_url, tmp_path, records, last_line):
    out = run_fresh(REMEMBER + """
from ravo_core import Project
remember(%r)
for i in range(%d):
    Project("unreachable %%d" %% i)
print(1)
""" % (closed_url, records), tmp_path, expect_ok=False)
    assert out.returncode == 0, out.stderr
    lines = out.stderr.splitlines()
    assert lines[0].startswith("Dashboard submission to %s/api/submit failed: " % closed_url), lines
    assert lines[1:] == ([last_line] if last_line else []), lines


def test_background_failures_are_reported_through_sys_stderr(closed_url, tmp_path):
    out = run_fresh(REMEMBER + """
import contextlib, io, json, time
from ravo_core import Project
remember(%r)
buf = io.StringIO()
with contextlib.redirect_stderr(buf):
    Project("unreachable")
    deadline = time.monotonic() + 20
    while "failed" not in buf.getvalue() and time.monotonic() < deadline:
        time.sleep(0.05)
print(json.dumps(buf.getvalue()))
""" % closed_url, tmp_path, expect_ok=False)
    assert out.returncode == 0, out.stderr
    captured = json.loads(out.stdout.strip().splitlines()[-1])
    assert captured.startswith("Dashboard submission to %s/api/submit failed: " % closed_url), captured
    assert "Dashboard submission" not in out.stderr
