#!/usr/bin/env python3
"""Writing many pipelines into one project while a dashboard is remembered: every committed
record is flattened with its whole project and posted. Times the same writes logged out and
logged in (against a local server that reads and discards each submission), each in a fresh
interpreter with its own data folder, and prints the ratio.

    PYTHONPATH=build/<name>/pkg python bench/bench_dashboard.py [pipelines]
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PIPELINES = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 300
ROUNDS = 3  # alternating runs; the best of each is reported, as other load on the machine only slows


def serve() -> None:
    """The dashboard: answers the token check, reads and drops submissions, counts them."""
    count = {"submit": 0, "bytes": 0}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", 0))
            data = self.rfile.read(length)
            if self.path == "/api/test-token":
                reply = json.dumps({"uuid": "bench-dashboard"}).encode()
            elif self.path == "/api/count":
                reply = json.dumps(count).encode()
            else:
                count["submit"] += 1
                count["bytes"] += len(data)
                reply = b"{}"
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def write(url: str) -> None:
    """One measured run: a project and PIPELINES pipelines, each constructed and run."""
    from ravo_core import Project, ravo_login
    from ravo_core.pipeline import Pipeline, Step

    global Noop, Demo  # module level, so the recorded pipeline snapshot can pickle them

    class Noop(Step):
        def execute(self, log, pipeline, **kwargs):
            pass

    class Demo(Pipeline):
        TYPE = "demo"

    Noop.__qualname__, Demo.__qualname__ = "Noop", "Demo"
    if url:
        assert ravo_login(url, "bench").connected
    t0, c0 = time.perf_counter(), time.process_time()
    project = Project("bench")
    for _ in range(PIPELINES):
        Demo(steps=[Noop()], project=project).run()
    elapsed, cpu = time.perf_counter() - t0, time.process_time() - c0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": elapsed, "cpu": cpu, "peak_mb": peak}), flush=True)


def measure(url: str) -> dict:
    with tempfile.TemporaryDirectory(prefix="ravo-bench-") as home:
        env = dict(os.environ, XDG_DATA_HOME=home)
        t0 = time.perf_counter()
        done = subprocess.run([sys.executable, __file__, str(PIPELINES), "--write", url], env=env,
                              capture_output=True, text=True, check=True)
        out = json.loads(done.stdout.strip().splitlines()[-1])
        out["to_exit"] = time.perf_counter() - t0
        if done.stderr.strip():
            out["stderr_lines"] = len(done.stderr.strip().splitlines())
        return out


def submissions(url: str) -> dict:
    import urllib.request
    with urllib.request.urlopen(urllib.request.Request(url + "/api/count", data=b"{}", method="POST")) as r:
        return json.loads(r.read())


def main() -> None:
    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdout=subprocess.PIPE, text=True)
    try:
        url = "http://127.0.0.1:%s" % server.stdout.readline().strip()
        plain_runs, dash_runs = [], []
        for _ in range(ROUNDS):
            plain_runs.append(measure(""))
            dash_runs.append(measure(url))
        sent = submissions(url)
        sent = {k: v / ROUNDS for k, v in sent.items()}
        out_plain = min(plain_runs, key=lambda r: r["seconds"])
        out_dash = min(dash_runs, key=lambda r: r["seconds"])
        cpu_plain = min(r["cpu"] for r in plain_runs)
        cpu_dash = min(r["cpu"] for r in dash_runs)
    finally:
        server.terminate()
        server.wait()
    import ravo_core
    print(f"ravo_core {ravo_core.__version__}: {PIPELINES} pipelines in one project, each constructed and run"
          f" (best of {ROUNDS})")
    print(f"logged out:            {out_plain['seconds']:8.3f} s  (cpu {cpu_plain:7.3f} s)"
          f"   peak {out_plain['peak_mb']:7.1f} MB")
    print(f"logged in:             {out_dash['seconds']:8.3f} s  (cpu {cpu_dash:7.3f} s)"
          f"   peak {out_dash['peak_mb']:7.1f} MB   ({sent['submit']:.0f} submissions, {sent['bytes'] / 1e6:.1f} MB"
          f" posted, {out_dash['to_exit']:.2f} s to process exit)")
    if "stderr_lines" in out_dash:
        print(f"logged-in run wrote {out_dash['stderr_lines']} lines to standard error")
    print(f"ratio logged in / out: {out_dash['seconds'] / out_plain['seconds']:8.2f}  (cpu {cpu_dash / cpu_plain:.2f})")


if __name__ == "__main__":
    if "--serve" in sys.argv:
        serve()
    elif "--write" in sys.argv:
        write(sys.argv[sys.argv.index("--write") + 1])
    else:
        main()
