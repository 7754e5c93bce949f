// ravo_core.saas: the dashboard client. Login and logout remember the dashboard server and
// token in the config table; every committed record is then flattened with everything
// reachable from it and posted from a thread of its own.
#include "python/db/row_cache.h"
#include "python/db/block.h"
#include "python/core/modules.h"

#include "engine/dashboard/http_client.h"

#include <chrono>

namespace ravo::py {

void init_saas_serialize(nb::module_& root);  // saas_serialize.cpp
// The object tree of `record` for a submission, walked in the session it was added to;
// keeps the rows it reads for later submissions of the process.
nb::object submission_tree(nb::handle record);  // saas_serialize.cpp

namespace {

constexpr const char* kConnected =
    "Connection successful. Projects and pipelines will be displayed in the dashboard. \xF0\x9F\x98\x80";

nb::module_ saas() { return nb::borrow<nb::module_>(nb::module_::import_("ravo_core.saas")); }
nb::object url_parse(const char* name) { return lookup("urllib.parse", name); }

// scheme://netloc of a URL: path, query and fragment dropped.
nb::str base_url(nb::handle server) {
  nb::object parts = url_parse("urlsplit")(server);
  return nb::str("{}://{}").format(parts.attr("scheme"), parts.attr("netloc"));
}

// Client texts may be cut inside a multi-byte character; show what remains readable.
nb::str text_of(const std::string& s) {
  PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!u) throw nb::python_error();
  return nb::steal<nb::str>(u);
}

// `acyclic`: the value is known to hold no reference cycle (a tree the client built), so the
// encoder need not track the containers it is inside.
std::string json_text(nb::handle value, bool acyclic = false) {
  // Strict JSON: NaN and infinities have no JSON form and are refused.
  return nb::cast<std::string>(
      lookup("json", "dumps")(value, nb::arg("allow_nan") = false, nb::arg("check_circular") = !acyclic));
}

// A request made in the caller's thread, without the GIL. An interrupt (Ctrl-C) aborts the
// transfer and is raised here as the signal handler's error.
ravo::http::Response post(const std::string& url, const std::string& body, const ravo::http::Limits& limits) {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  auto interrupted = [&] {
    nb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    PyErr_Fetch(&type, &value, &trace);
    return true;
  };
  try {
    nb::gil_scoped_release release;
    return ravo::http::post_json(url, body, limits, interrupted);
  } catch (const ravo::http::Interrupted&) {
    PyErr_Restore(type, value, trace);
    throw nb::python_error();
  }
}

// The token check's answer is read; anything larger than this is no answer of a dashboard.
ravo::http::Limits token_check_limits() {
  ravo::http::Limits limits;
  limits.keep_body = true;
  limits.max_body_bytes = 1 << 20;
  return limits;
}

void report_to_stderr(const std::string& text) {
  nb::object err = lookup("sys", "stderr");
  if (err.is_none()) return;
  err.attr("write")(text_of(text));
  err.attr("flush")();
}

// A submission that will never reach the server: the first of the process is described,
// later ones only counted for the line at exit.
void report_drop(const std::string& text) {
  if (ravo::http::background_drops().note()) report_to_stderr(text);
}

// The remembered (server, token): from the process cache, read again from the config table
// while no server is cached.
nb::object get_server_config() {
  nb::module_ m = saas();
  nb::dict cache = nb::borrow<nb::dict>(m.attr("__current_config"));
  nb::object server = cache["server"];
  bool empty = server.is_none() || (PyUnicode_Check(server.ptr()) && PyUnicode_GetLength(server.ptr()) == 0);
  if (empty) {
    with_session([&](nb::handle s) -> nb::object {
      nb::object config = models_attr("Config");
      cache["server"] = config.attr("get")(s, m.attr("SERVER_URL"));
      cache["token"] = config.attr("get")(s, m.attr("SERVER_TOKEN"));
      return nb::none();
    });
  }
  return nb::make_tuple(cache["server"], cache["token"]);
}

nb::object login_result(bool connected, nb::handle message) {
  return saas().attr("LoginResult")(nb::bool_(connected), message);
}

nb::object ravo_login(nb::object server, nb::object token) {
  nb::module_ m = saas();
  nb::str base = base_url(server);
  std::string url = nb::cast<std::string>(url_parse("urljoin")(base, "/api/test-token"));
  nb::dict payload;
  payload["token"] = token;
  std::string body = json_text(payload);

  ravo::http::Response answer;
  try {
    answer = post(url, body, token_check_limits());
  } catch (const ravo::http::RequestError& e) {
    // The base URL is shown without its user information, so no password reaches the screen.
    std::string shown = nb::cast<std::string>(base);
    std::string text = "Failed to connect to " + ravo::http::without_userinfo(shown) + ": " +
                       ravo::http::redact(e.what(), shown);
    return login_result(false, text_of(text));
  }
  if (answer.status != 200) {
    std::string text = "Invalid authentication token: " + std::to_string(answer.status);
    return login_result(false, nb::str(text.c_str()));
  }
  nb::object decoded = lookup("json", "loads")(nb::bytes(answer.body.data(), answer.body.size()));
  // Only an object can carry the identity; any other JSON value is no valid answer.
  if (!PyDict_Check(decoded.ptr())) return login_result(false, nb::str("Invalid response"));
  PyObject* remote = PyDict_GetItemString(decoded.ptr(), "uuid");
  if (!remote) return login_result(false, nb::str("Invalid response"));
  nb::object remote_uuid = nb::borrow(remote);

  bool same = with_session([&](nb::handle s) -> bool {
    nb::object config = models_attr("Config");
    nb::object local = config.attr("get")(s, config.attr("UUID"));
    if (!PyUnicode_Check(local.ptr())) {
      PyErr_SetNone(PyExc_AssertionError);
      throw nb::python_error();
    }
    if (PyUnicode_Check(remote_uuid.ptr()) && PyUnicode_Compare(remote_uuid.ptr(), local.ptr()) == 0) return true;
    if (PyErr_Occurred()) throw nb::python_error();
    config.attr("set")(s, m.attr("SERVER_URL"), base);
    config.attr("set")(s, m.attr("SERVER_TOKEN"), token);
    return false;
  });
  if (same) return login_result(false, nb::str("Cannot login to the same database!"));

  nb::dict cache = nb::borrow<nb::dict>(m.attr("__current_config"));
  cache["server"] = base;
  cache["token"] = token;
  return login_result(true, nb::str(kConnected));
}

void ravo_logout() {
  nb::module_ m = saas();
  nb::dict cache = nb::borrow<nb::dict>(m.attr("__current_config"));
  cache["server"] = nb::none();
  cache["token"] = nb::none();
  with_session([&](nb::handle s) -> nb::object {
    nb::object config = models_attr("Config");
    config.attr("set")(s, m.attr("SERVER_URL"), nb::none());
    config.attr("set")(s, m.attr("SERVER_TOKEN"), nb::none());
    return nb::none();
  });
}

// The body in its wire form, or false after reporting why it has none. A body that cannot
// be sent is reported like a failed post: the writer of the record is not troubled with it.
template <class Encode>
bool encode_with(const std::string& url, std::string& out, Encode&& encode) {
  try {
    out = encode();
    return true;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    report_drop(ravo::http::describe_failure(url, nb::cast<std::string>(nb::str(e.value()))));
    return false;
  }
}

bool encode_body(const std::string& url, nb::handle json_data, std::string& out) {
  return encode_with(url, out, [&] { return json_text(json_data); });
}

void append_text(std::string& out, nb::handle text) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!p) throw nb::python_error();
  out.append(p, static_cast<size_t>(n));
}

// What json_text gives for {"record": tree, "token": token}, written row by row: the text
// of a row kept from an earlier submission is kept with it, so only changed rows are
// encoded again. Row keys other than integers and texts take the plain road.
std::string submission_text(nb::handle tree, nb::handle token) {
  nb::object dumps = lookup("json", "dumps");
  auto encode = [&](nb::handle value) {
    return dumps(value, nb::arg("allow_nan") = false, nb::arg("check_circular") = false);
  };
  auto whole = [&] {
    nb::dict body;
    body["record"] = tree;
    body["token"] = token;
    return json_text(body, true);
  };
  std::string out = "{\"record\": {";
  bool first_table = true;
  for (auto [table, rows] : nb::borrow<nb::dict>(tree)) {
    if (!PyUnicode_CheckExact(table.ptr()) || !PyDict_CheckExact(rows.ptr())) {
      return whole();
    }
    if (!first_table) out += ", ";
    first_table = false;
    append_text(out, encode(table));
    out += ": {";
    bool first_row = true;
    for (auto [id, row] : nb::borrow<nb::dict>(rows)) {
      if (!first_row) out += ", ";
      first_row = false;
      if (PyLong_CheckExact(id.ptr())) {
        out += '"';
        append_text(out, nb::str(id));
        out += '"';
      } else if (PyUnicode_CheckExact(id.ptr())) {
        append_text(out, encode(id));
      } else {
        return whole();
      }
      out += ": ";
      nb::object text = row_cache::text(table, id, row);
      if (!text.is_valid()) {
        text = encode(row);
        row_cache::store_text(table, id, row, text);
      }
      append_text(out, text);
    }
    out += '}';
  }
  out += "}, \"token\": ";
  append_text(out, encode(token));
  out += '}';
  return out;
}

void submit_data_to_server(const std::string& url, nb::handle json_data) {
  std::string body;
  if (!encode_body(url, json_data, body)) return;
  try {
    post(url, body, ravo::http::Limits{});  // the answer is not looked at
  } catch (const ravo::http::RequestError& e) {
    report_drop(ravo::http::describe_failure(url, e.what()));
  }
}

// Holds off the cyclic garbage collector for a scope (as it was before, afterwards).
struct GcPause {
  int was_enabled = PyGC_Disable();
  ~GcPause() {
    if (was_enabled) PyGC_Enable();
  }
  GcPause() = default;
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
};

void submit_record_to_dashboard(nb::handle record) {
  nb::module_ m = saas();
  nb::object config = m.attr("get_server_config")();
  nb::object server = config[0];
  nb::object token = config[1];
  if (server.is_none()) return;

  // Tree and body are many short-lived containers with no garbage cycles to speak of: the
  // cyclic collector would rescan the heap again and again while they are built.
  GcPause pause;
  // Built in this thread's session, where the record's relationships can still load.
  nb::object tree = with_session([&](nb::handle s) -> nb::object {
    s.attr("add")(record);
    return submission_tree(record);
  });
  std::string url = nb::cast<std::string>(url_parse("urljoin")(server, "/api/submit"));

  std::string text;
  if (!encode_with(url, text, [&] { return submission_text(tree, token); })) return;
  // A full queue costs this submission, never the writer's time or its record.
  bool queued = false;
  try {
    queued = ravo::http::background_poster().submit(url, std::move(text));
  } catch (const ravo::http::RequestError& e) {
    report_drop(ravo::http::describe_failure(url, e.what()));
    return;
  }
  if (!queued)
    report_drop("Dashboard submission to " + ravo::http::without_userinfo(url) +
                " dropped: too many submissions are waiting\n");
}

// Failures of background posts go to sys.stderr like every other report, so notebooks and
// redirections see them; the worker takes the GIL only for the write.
void report_from_worker(const std::string& text) {
  if (!ravo::http::background_drops().note()) return;  // counted without the GIL
  nb::gil_scoped_acquire gil;
  try {
    report_to_stderr(text);
  } catch (nb::python_error&) {
    // nowhere left to report to
  }
}

// At exit, submissions still queued or posting are given a bounded time; an interrupt ends
// the wait at once. Whatever is left is abandoned and counted on sys.stderr, and so are
// the drops after the first.
constexpr auto kExitWait = std::chrono::seconds(10);

void wait_for_submissions() {
  ravo::http::Poster& poster = ravo::http::background_poster();
  size_t unsent = 0;
  {
    nb::gil_scoped_release release;
    auto interrupted = [] {
      nb::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() == 0) return false;
      PyErr_Clear();
      return true;
    };
    if (!poster.wait_idle(kExitWait, interrupted)) {
      unsent = poster.abandon();
      poster.wait_idle(std::chrono::seconds(2));  // aborted posts end within a poll
    }
    // From here on workers must not take the GIL: the interpreter is about to go.
    poster.close_reports();
  }
  if (unsent)
    report_to_stderr("Dashboard submissions not sent before exit: " + std::to_string(unsent) + "\n");
  std::string more = ravo::http::more_dropped_text(ravo::http::background_drops().more());
  if (!more.empty()) report_to_stderr(more);
}

}  // namespace

void init_saas(nb::module_& root) {
  nb::module_ m = submodule(root, "saas", "Define methods for communicating with a remote dashboard.", true);
  m.attr("SERVER_URL") = "dashboard.server";
  m.attr("SERVER_TOKEN") = "dashboard.token";
  nb::dict cache;
  cache["server"] = nb::none();
  cache["token"] = nb::none();
  m.attr("__current_config") = cache;

  ClassBuilder result(m, "LoginResult", "The outcome of a dashboard login; it shows as its message.");
  result.def(
      "__init__",
      [](nb::handle self, nb::object connected, nb::object message) {
        nb::setattr(self, "connected", connected);
        nb::setattr(self, "message", message);
      },
      nb::arg("connected"), nb::arg("message"));
  result.def("__str__", [](nb::handle self) { return nb::str(self.attr("message")); });
  result.def("__repr__", [](nb::handle self) { return nb::str(self.attr("message")); });
  result.finish();

  m.def("get_server_config", &get_server_config, "Return (server, token)");
  m.def("ravo_login", &ravo_login, nb::arg("server"), nb::arg("token"),
        "Set login details so that pipeline details are submitted to the given server from now on.");
  m.def("ravo_logout", &ravo_logout, "Remove authentication config");
  m.def("submit_record_to_dashboard", &submit_record_to_dashboard, nb::arg("record"),
        "Submit a record to the dashboard");
  m.def(
      "_submit_data_to_server",
      [](const std::string& url, nb::handle json_data) { submit_data_to_server(url, json_data); },
      nb::arg("url"), nb::arg("json_data"), "Submit data to the server");

  ravo::http::set_background_reporter(&report_from_worker);
  // The process waits (a bounded time) for submissions still queued or posting.
  lookup("atexit", "register")(nb::cpp_function(&wait_for_submissions));

  init_saas_serialize(root);
}

}  // namespace ravo::py
