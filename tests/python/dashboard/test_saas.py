"""Dashboard login, logout and submission against a real HTTP server on 127.0.0.1.

Everything that logs in runs in a fresh interpreter with its own data folder, so the shared
test database never has a dashboard server configured."""
import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from ravo_core import saas
from db_fixtures import run_fresh

CONNECTED = "Connection successful. Projects and pipelines will be displayed in the dashboard. \U0001F600"

# token -> (status, body text) of the token check
TOKEN_ANSWERS = {
    "good": (200, '{"uuid": "remote-db"}'),
    "null-uuid": (200, '{"uuid": null}'),
    "number-uuid": (200, '{"uuid": 7}'),
    "created": (201, '{"uuid": "remote-db"}'),
    "empty": (200, "{}"),
    "list": (200, '["uuid"]'),
    "not-json": (200, "<html>hello</html>"),
}


class Dashboard:
    """A dashboard server in a thread: answers the token check from TOKEN_ANSWERS ("same:X"
    answers uuid X, anything else 401) and records every request it gets."""

    def __init__(self):
        self.requests = []
        self.raw = []  # submission bodies as they came
        self.submit_status = 200
        dashboard = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                body = json.loads(raw)
                if self.path == "/api/submit":
                    dashboard.raw.append(raw)
                dashboard.requests.append((self.path, self.headers.get("Content-Type"), body))
                if self.path == "/api/test-token":
                    token = body.get("token")
                    if isinstance(token, str) and token.startswith("same:"):
                        status, text = 200, json.dumps({"uuid": token[5:]})
                    else:
                        status, text = TOKEN_ANSWERS.get(token, (401, "{}"))
                else:
                    status, text = dashboard.submit_status, "{}"
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def submissions(self):
        return [body for path, _, body in self.requests if path == "/api/submit"]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def dashboard():
    d = Dashboard()
    yield d
    d.close()


@pytest.fixture
def closed_url():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return "http://127.0.0.1:%d" % port


ROWS = """
from ravo_core import saas
from ravo_core.db.models import Config, get_session

def rows():
    with get_session() as s:
        found = {}
        for key in (saas.SERVER_URL, saas.SERVER_TOKEN):
            found[key] = [r.value for r in s.query(Config).filter(Config.key == key).all()]
        return found
"""


def test_login_outcomes_and_what_they_leave_behind(dashboard, closed_url, tmp_path):
    url = dashboard.url
    port = closed_url.rsplit(":", 1)[1]
    cases = [
        # (server given, token, connected, message or message prefix, remembered pair after it)
        (url + "/some/path;p?q=1#frag", "good", True, CONNECTED, [url, "good"]),
        (url, "bad", False, "Invalid authentication token: 401", [url, "good"]),
        (url, "created", False, "Invalid authentication token: 201", [url, "good"]),
        (url, "empty", False, "Invalid response", [url, "good"]),
        (url, "list", False, "Invalid response", [url, "good"]),
        (url, "same:LOCAL", False, "Cannot login to the same database!", [url, "good"]),
        (closed_url + "/x", "good", False, "Failed to connect to %s: " % closed_url, [url, "good"]),
        ("localhost:" + port, "good", False, "Failed to connect to localhost://: ", [url, "good"]),
        ("ftp://127.0.0.1:%s/f" % port, "good", False, "Failed to connect to ftp://127.0.0.1:%s: " % port,
         [url, "good"]),
        (url, "", False, "Invalid authentication token: 401", [url, "good"]),
        (url, "null-uuid", True, CONNECTED, [url, "null-uuid"]),
        (url.replace("http", "HTTP") + "/x", "number-uuid", True, CONNECTED, [url, "number-uuid"]),
    ]
    out = run_fresh(ROWS + """
import json, sys
from ravo_core import ravo_login, ravo_logout

cases = json.loads(sys.argv[1]) if len(sys.argv) > 1 else %r
ravo_logout()
result = {"after_logout": rows(), "config": list(saas.get_server_config()), "logins": []}
with get_session() as s:
    local = Config.get(s, Config.UUID)
for server, token in cases:
    r = ravo_login(server, token.replace("LOCAL", local))
    result["logins"].append([r.connected, r.message, str(r), repr(r), list(saas.get_server_config()), rows()])
try:
    ravo_login(%r, "not-json")
except ValueError as e:
    result["not_json"] = type(e).__name__
result["final"] = rows()
print(json.dumps(result))
""" % ([[c[0], c[1]] for c in cases], url), tmp_path)

    blank = {"dashboard.server": [None], "dashboard.token": [None]}
    assert out["after_logout"] == blank and out["config"] == [None, None]
    for case, (connected, message, text, shown, config, rows) in zip(cases, out["logins"]):
        server, token, want_connected, want_message, remembered = case
        assert connected is want_connected, case
        # a connection failure ends with the client's own description of the error
        if want_message.startswith("Failed to connect to "):
            assert message.startswith(want_message) and len(message) > len(want_message), (case, message)
        else:
            assert message == want_message, case
        assert text == shown == message
        assert config == remembered
        assert rows == {"dashboard.server": [remembered[0]], "dashboard.token": [remembered[1]]}
    assert out["not_json"] == "JSONDecodeError"
    assert out["final"] == {"dashboard.server": [url], "dashboard.token": ["number-uuid"]}

    checks = [(path, kind, body) for path, kind, body in dashboard.requests]
    assert {path for path, _, _ in checks} == {"/api/test-token"} and not dashboard.submissions()
    assert {kind for _, kind, _ in checks} == {"application/json"}
    tokens = [body["token"] for _, _, body in checks]
    assert "" in tokens and all(list(body) == ["token"] for _, _, body in checks)


def test_login_survives_the_process_and_every_record_is_posted(dashboard, tmp_path):
    dashboard.submit_status = 500  # the client does not look at the answer
    first = run_fresh("""
import json
from ravo_core import ravo_login
print(json.dumps(ravo_login(%r, "good").connected))
""" % dashboard.url, tmp_path)
    assert first is True

    out = run_fresh(ROWS + """
import json
from ravo_core import Project, ravo_logout
from ravo_core.pipeline import Pipeline, Step

class Noop(Step):
    def execute(self, log, pipeline, **kwargs):
        pass

class Demo(Pipeline):
    TYPE = "demo"

result = {"config": list(saas.get_server_config())}
project = Project("dash")
pipeline = Demo(steps=[Noop()], project=project)
pipeline.run()
result.update(project=project.id, pipeline=pipeline.id)
ravo_logout()
Project("after logout")
result["after"] = list(saas.get_server_config())
print(json.dumps(result))
""", tmp_path)
    assert out["config"] == [dashboard.url, "good"] and out["after"] == [None, None]

    # The interpreter waits for running submissions before it exits, so all have arrived.
    posts = dashboard.submissions()
    assert len(posts) >= 3 and all(list(body) == ["record", "token"] for body in posts)
    assert all(body["token"] == "good" for body in posts)
    project_id, pipeline_id = str(out["project"]), str(out["pipeline"])

    project_posts = [b["record"] for b in posts if list(b["record"]) == ["project"]]
    assert any(project_id in tree["project"] for tree in project_posts)
    assert all(tree["project"].get(project_id, {}).get("name", "dash") == "dash" for tree in project_posts)

    pipeline_posts = [b["record"] for b in posts if list(b["record"])[:1] == ["pipeline"]]
    assert pipeline_posts, posts
    last = pipeline_posts[-1]
    assert list(last["pipeline"]) == [pipeline_id] and list(last["project"]) == [project_id]
    row = last["pipeline"][pipeline_id]
    assert (row["type"], row["state"], row["project"]) == (
        "demo", 3, {"__tablename__": "project", "id": out["project"]})
    assert "raw_pipeline" not in row and "T" in row["start_date"]
    assert last["project"][project_id]["data_pipelines"] == [{"__tablename__": "pipeline", "id": out["pipeline"]}]
    assert not any("after logout" in json.dumps(b) for b in posts)


def test_remembered_server_without_token_and_unreachable_server(dashboard, closed_url, tmp_path):
    done = run_fresh(ROWS + """
import json
from ravo_core import Project, ravo_logout
ravo_logout()
Project("unposted")
with get_session() as s:
    Config.set(s, saas.SERVER_URL, %r)
Project("tokenless")
ravo_logout()
with get_session() as s:
    Config.set(s, saas.SERVER_URL, %r)
Project("refused")
print(json.dumps("returned"))
""" % (dashboard.url, closed_url), tmp_path, expect_ok=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == '"returned"'
    posts = dashboard.submissions()
    assert [body["token"] for body in posts] == [None]
    assert [row["name"] for row in posts[0]["record"]["project"].values()] == ["tokenless"]
    assert "Dashboard submission to %s/api/submit failed" % closed_url in done.stderr


def test_login_result_shows_as_its_message():
    result = saas.LoginResult(False, "Invalid response")
    assert (result.connected, result.message, str(result), repr(result)) == (
        False, "Invalid response", "Invalid response", "Invalid response")
