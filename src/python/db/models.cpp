// ravo_core.db.models: where the database lives, its engine and per-thread sessions, and
// the ten record types of its tables.
#include "python/db/internal.h"
#include "python/db/session.h"
#include "python/core/modules.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace ravo::py {
namespace dbi {

// Room left in a row for its other columns (summaries and names are small).
constexpr int64_t kRowRoom = 1 << 20;

// Tells whether a pickled pipeline can be stored as one value of this session's database, leaving
// kRowRoom (1,048,576 bytes) for the rest of the row. With a limit of 1,000,000,000 bytes the
// largest snapshot that passes is 998,951,424 bytes. None passes, since there is nothing to store;
// otherwise `raw` must be a bytes object. When it returns false a warning has been logged and the
// caller decides what to store.
bool snapshot_fits(nb::handle session, nb::handle pipeline, nb::handle raw, const char* gets_instead) {
  if (raw.is_none()) return true;
  const int64_t size = static_cast<int64_t>(PyBytes_GET_SIZE(raw.ptr()));
  const int64_t most = session_core(session).connection().max_value_bytes();
  if (size + kRowRoom <= most) return true;
  // `gets_instead` completes the sentence after the pipeline's name, as in "is recorded without a
  // snapshot". The limit reported is the one for the snapshot, with the row's reserve already
  // taken off.
  get_logger("ravo_core.db").attr("warning")(
      "Pipeline %s %s: its snapshot of %d bytes is more than a database value may hold (%d bytes)",
      pipeline.attr("name"), gets_instead, size, most - kRowRoom);
  return false;
}

}  // namespace dbi
namespace {

using dbi::Direction;

// The location, engine and session registry are kept as attributes of the Python module, not in
// C++ variables. Reading them through the module each time means a change made from Python, such
// as by set_dsn, is seen here.
nb::module_ models() { return nb::borrow<nb::module_>(nb::module_::import_("ravo_core.db.models")); }


std::string text(nb::handle v) { return nb::cast<std::string>(nb::str(v)); }

// ---------------------------------------------------------------- data folder

// The per-user data folder: $XDG_DATA_HOME/ravo_core, else ~/.local/share/ravo_core.
std::string user_data_dir() {
  nb::object environ = lookup("os", "environ");
  std::string base = nb::cast<std::string>(environ.attr("get")("XDG_DATA_HOME", ""));
  // A variable that is empty or holds only white space counts as unset. With XDG_DATA_HOME=/data
  // the result is /data/ravo_core.
  bool blank = base.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
  if (blank) base = nb::cast<std::string>(lookup("os.path", "expanduser")("~/.local/share"));
  return nb::cast<std::string>(lookup("os.path", "join")(base, "ravo_core"));
}

// Creates the folder and its missing parents. The folder itself is private to the user,
// since the database in it holds the dashboard token.
void make_data_dir(const std::string& dir) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path counts as present even if its
  // target is missing. The mode of a folder that already exists is left alone.
  if (::lstat(dir.c_str(), &st) == 0) return;
  std::string partial;
  size_t pos = 0;
  // Takes one more path component each round. For /home/u/ravo_core the steps are /home, /home/u
  // and /home/u/ravo_core; the search starts after the first character, so the root itself is not
  // tried. The last round, where no further slash is found, is the folder itself and gets mode
  // 0700.
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    bool leaf = pos == std::string::npos;
    // An existing folder is no error: the parents usually exist, and another process may create
    // one between the check and this call. The umask still narrows the modes given.
    if (::mkdir(partial.c_str(), leaf ? 0700 : 0777) != 0 && errno != EEXIST) {
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, partial.c_str());
      throw nb::python_error();
    }
  }
}

// ---------------------------------------------------------------- engine and sessions

nb::object get_engine() {
  nb::module_ m = models();
  nb::object engine = m.attr("_engine");
  // One engine serves the whole process. It is built from _dsn on the first call, so a connection
  // string set later does not alter an engine already made.
  if (!engine.is_none()) return engine;
  engine = m.attr("Engine")(m.attr("_dsn"));
  m.attr("_engine") = engine;
  return engine;
}

// Once per process: a data folder that others may write in lets them replace the database
// (or plant a journal in it), whatever the file's own mode.
void warn_if_folder_open(const std::string& db_path) {
  static bool warned = false;
  if (warned || db_path.empty() || db_path == ":memory:") return;
  unsigned mode = ravo::db::folder_open_to_others(db_path);
  if (!mode) return;
  // Set only once a warning is due, so a folder that passed the check does not use up the single
  // warning.
  warned = true;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  get_logger("ravo_core.db").attr("warning")("The data folder %s (mode %s) can be written by other users: they "
                                             "could replace the database, which holds the dashboard token",
                                             ravo::db::folder_of(db_path), octal);
}

// Set once the first use has migrated the database. Until then every call takes the
// first-use lock (threads arriving during the migration wait for it), and a migration
// that failed is tried again by the next call rather than leaving a file without tables.
bool g_migrated = false;

nb::object get_session() {
  nb::module_ m = models();
  nb::object registry = m.attr("_session");
  // Both conditions are needed: _session is assigned before the migration runs, so a registry
  // alone does not show that the tables are ready. After the first use this path takes no lock.
  if (!registry.is_none() && g_migrated) return registry();
  nb::object lock = m.attr("_first_use_lock");
  lock.attr("acquire")();
  try {
    // Read again under the lock, because another thread may have made the registry while this one
    // waited.
    registry = m.attr("_session");
    if (registry.is_none()) {
      nb::object engine = m.attr("get_engine")();
      registry = m.attr("ScopedSession")(engine);
      m.attr("_session") = registry;
    }
    if (!g_migrated) {
      warn_if_folder_open(nb::cast<std::string>(m.attr("_engine").attr("path")));
      // Looked up by name at the time of the call, since the migrate module itself imports this
      // one when it is set up. The registry passed as its Session makes this thread's session,
      // which the migration closes at its end.
      lookup("ravo_core.db.migrate", "migrate")(m.attr("_engine"), registry);
      // Reached only if migrate returned normally. After an exception the registry stays in
      // _session but the flag stays false, so the next call enters the lock and migrates again.
      g_migrated = true;
    }
  } catch (...) {
    // The lock is a Python object without a C++ guard, so it has to be released on both ways out;
    // otherwise other threads would wait for it forever.
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  return registry();
}

// ---------------------------------------------------------------- passwords

constexpr const char* kHashPrefix = "pbkdf2_sha256$";
// Applies to new hashes only. Each hash records its own number of rounds, so this can change
// without making stored passwords unusable.
constexpr int kHashRounds = 100000;

nb::object b64(nb::handle bytes) { return lookup("base64", "b64encode")(bytes).attr("decode")("ascii"); }

// Gives "pbkdf2_sha256$100000$<salt>$<digest>", with salt and digest in base64. The 16-byte salt
// takes 24 characters and the 32-byte digest 44, so the text is 90 characters long. As the salt is
// random, the same password gives a different text each time, and hashes cannot be compared by
// hashing again; use verify_password.
nb::object hash_password(nb::handle raw) {
  if (!PyUnicode_Check(raw.ptr())) {
    PyErr_SetString(PyExc_TypeError, "a password is a text");
    throw nb::python_error();
  }
  std::string r = nb::cast<std::string>(raw);
  // Makes the function harmless to repeat: a stored hash that is assigned back to a record is
  // kept, not hashed a second time.
  if (r.rfind(kHashPrefix, 0) == 0) return nb::borrow(raw);  // already hashed
  nb::object salt = lookup("os", "urandom")(16);
  nb::object digest = lookup("hashlib", "pbkdf2_hmac")("sha256", raw.attr("encode")("utf-8"), salt, kHashRounds);
  std::string out = std::string(kHashPrefix) + std::to_string(kHashRounds) + "$" + text(b64(salt)) + "$" + text(b64(digest));
  return nb::str(out.c_str());
}

bool verify_password(nb::handle stored, nb::handle raw) {
  // A user without a password, or a password that is not a text, simply fails to match and raises
  // no error.
  if (stored.is_none() || !PyUnicode_Check(raw.ptr())) return false;
  std::string s = nb::cast<std::string>(stored);
  if (s.rfind(kHashPrefix, 0) != 0) return false;
  nb::list parts = nb::borrow<nb::list>(nb::str(s.c_str()).attr("split")("$"));
  // The prefix ends in the separator, so a well-formed hash splits into the scheme, the rounds,
  // the salt and the digest. Neither field in base64 can contain a "$".
  if (nb::len(parts) != 4) return false;
  nb::object salt = lookup("base64", "b64decode")(parts[2]);
  nb::object want = lookup("base64", "b64decode")(parts[3]);
  // Repeats the derivation with the salt and the rounds read from the stored text, not with
  // kHashRounds, so hashes made with another count still verify.
  nb::object got = lookup("hashlib", "pbkdf2_hmac")("sha256", raw.attr("encode")("utf-8"), salt, lookup("builtins", "int")(parts[1]));
  // compare_digest takes a time that does not depend on where the two digests differ.
  return truthy(lookup("hmac", "compare_digest")(got, want));
}

// ---------------------------------------------------------------- record types

struct RecordType {
  // What finish_record hands back: the finished Python class and its mapper, through which the
  // caller adds enums, setters, readers and relations.
  nb::object cls;
  dbi::Mapper* mapper;
};

// Closes the class and ties it to its table. The order is fixed: __tablename__ is added while the
// class is still being built, the mapper needs the finished class, and the columns need the
// mapper. Column-specific hooks can be set only after this returns, as register_mapper sizes their
// lists.
RecordType finish_record(ClassBuilder& c, nb::handle base, const char* table, const char* name) {
  c.attr("__tablename__", nb::str(table));
  nb::object cls = c.finish(nb::make_tuple(base));
  dbi::Mapper& m = dbi::register_mapper(cls, table, name);
  for (size_t i = 0; i < m.table->columns.size(); ++i) dbi::make_column(m, static_cast<int>(i));
  return {cls, &m};
}

void relate(dbi::Mapper* m, const char* key, const char* target, Direction d, const char* column,
            const char* inverse = "") {
  // For ManyToOne, `column` is the foreign key in this record's own table; for OneToMany it is the
  // one in the target's table. `inverse` names the attribute at the other end, and is empty when
  // the target has none.
  dbi::add_relation(*m, {key, target, d, column, inverse});
}

nb::object no_result_class() { return lookup("ravo_core.db.models", "NoResultFound"); }

// Runs `f`; a no-result error of the query gives `fallback()`.
template <typename F, typename G>
nb::object unless_no_result(F&& f, G&& fallback) {
  try {
    return f();
  } catch (nb::python_error& e) {
    // Other errors pass through unchanged, a query that found several rows included.
    if (!e.matches(no_result_class())) throw;
    return fallback();
  }
}

nb::object environ_has(const char* name) { return lookup("os", "environ").attr("__contains__")(name); }

// Find-or-create of a row that several processes may want to create at once: a look
// without the lock, and when nothing is found a second look under the write lock, so
// only one of them creates it.
template <typename F, typename G>
nb::object find_or_create(nb::handle session, F&& find, G&& create) {
  // The common case ends here without taking the write lock.
  nb::object found = find();
  if (!found.is_none()) return found;
  // Must be worked out before begin_write, which opens a transaction itself. It is true only if
  // the session had no transaction and no new or changed records, so that the rollback below
  // cannot discard the caller's work.
  bool idle = !truthy(session.attr("in_transaction")) && nb::len(nb::object(session.attr("new"))) == 0 &&
              nb::len(nb::object(session.attr("dirty"))) == 0;
  dbi::begin_write(session);
  found = find();
  // Returns with the write lock still held; the commit is left to `create` or to the caller.
  if (found.is_none()) return create();
  // Someone else made it meanwhile: a lock taken only for the look is not kept.
  if (idle) session.attr("rollback")();
  return found;
}

// The row of the lowest id among those a query gives: duplicates left by earlier
// releases are tolerated.
nb::object lowest(nb::handle cls, nb::object query) { return query.attr("order_by")(cls.attr("id")).attr("first")(); }

// Where the database lives; the engine and the session registry are made on first use.
void define_location(nb::module_& m) {
  // Runs while the module is being set up, so importing it already creates the data folder. The
  // database file is not opened here.
  std::string dir = user_data_dir();
  make_data_dir(dir);
  std::string path = nb::cast<std::string>(lookup("os.path", "join")(dir, "ravo.db"));
  m.attr("USER_DATA_DIR") = nb::str(dir.c_str());
  m.attr("SQLITE_DB_PATH") = nb::str(path.c_str());
  m.attr("_dsn") = nb::str(("sqlite:///" + path).c_str());
  m.attr("_engine") = nb::none();
  m.attr("_session") = nb::none();
  // Reentrant, so a thread that already holds it can take it again without blocking itself.
  m.attr("_first_use_lock") = lookup("threading", "RLock")();
}

// The names must match the strings that raise() and raise_engine_error look up in this module.
// Base classes have to be made before the classes derived from them.
void define_errors(nb::module_& m) {
  nb::object exc = lookup("builtins", "Exception");
  auto error = [&](const char* name, nb::handle base, const char* doc, nb::handle second = nb::handle()) {
    ClassBuilder e(m, name, doc);
    return e.finish(second ? nb::make_tuple(base, second) : nb::make_tuple(base));
  };
  nb::object db_error = error("DBError", exc, "Base of the database layer's errors.");
  nb::object invalid = error("InvalidRequestError", db_error, "The database layer was asked for something it cannot do.");
  error("NoResultFound", invalid, "A query found no row where one was required.");
  error("MultipleResultsFound", invalid, "A query found several rows where at most one was required.");
  error("DetachedInstanceError", invalid, "A record outside any session was asked to load from the database.");
  error("ObjectDeletedError", invalid, "A record's row is no longer in the database.");
  error("OperationalError", db_error, "The database could not carry out a statement.");
  error("IntegrityError", db_error, "A statement would break a constraint of the database.");
  // Also derives from ValueError, so callers that catch the built-in error handle a bad connection
  // string too.
  error("ArgumentError", db_error, "A connection string the database layer cannot use.",
        lookup("builtins", "ValueError"));
}

void define_scoped_session(nb::module_& m) {
  ClassBuilder reg(m, "ScopedSession", "One session per thread, bound to one engine.");
  reg.def(
      "__init__",
      [](nb::handle self, nb::handle bind) {
        set_plain(self, "bind", bind);
        // A threading.local, so the "session" attribute set on it below is seen only by the thread
        // that set it.
        set_plain(self, "registry", lookup("threading", "local")());
      },
      nb::arg("bind"));
  reg.def("__call__", [](nb::handle self) -> nb::object {
    nb::object local = self.attr("registry");
    // A thread without a session of its own gets None here and has one made. Later calls in that
    // thread return the same one until remove() is called.
    nb::object s = nb::getattr(local, "session", nb::none());
    if (s.is_none()) {
      s = lookup("ravo_core.db.models", "Session")(self.attr("bind"));
      nb::setattr(local, "session", s);
    }
    return s;
  });
  // Goes through __call__, so a thread that has no session yet gets one made and closed. The
  // Session object stays in place and is returned again by the next call.
  reg.def("close", [](nb::handle self) { self().attr("close")(); });
  // Unlike close, this also forgets the session, so the thread's next call makes a fresh one. It
  // does nothing in a thread that never had one.
  reg.def("remove", [](nb::handle self) {
    nb::object local = self.attr("registry");
    nb::object s = nb::getattr(local, "session", nb::none());
    if (!s.is_none()) {
      s.attr("close")();
      nb::delattr(local, "session");
    }
  });
  reg.finish();
}

void define_session_functions(nb::module_& m) {
  m.def(
      "set_dsn", [](nb::str dsn) { models().attr("_dsn") = dsn; }, nb::arg("dsn"),
      "Set the database connection parameters");
  m.def("get_engine", &get_engine);
  m.def("get_session", &get_session);
  m.def("close_session", [] {
    nb::object registry = models().attr("_session");
    // Before the first get_session there is no registry, and closing must not create the database
    // just to close it.
    if (!registry.is_none()) registry.attr("close")();
  });
  m.def("hash_password", &hash_password, nb::arg("password"), "Salted hash of a password, as the user table keeps it.");
  // Both arguments accept None, which verify_password answers with false.
  m.def("verify_password", &verify_password, nb::arg("stored").none(), nb::arg("password").none(),
        "Whether a password matches a stored hash.");
}

nb::object define_base(nb::module_& m) {
  ClassBuilder base_b(m, "Base", "Declarative base of every record type.");
  // Record classes share this constructor: keyword arguments are handed to init_record, so records
  // are made as cls(name=..., owner=...).
  base_b.def("__init__", [](nb::handle self, nb::kwargs kw) { dbi::init_record(self, kw); });
  return base_b.finish();
}

void define_schema_version(nb::module_& m, nb::handle base) {
  ClassBuilder sv(m, "SchemaVersion");
  sv.def("__repr__", [](nb::handle self) { return "<RAVO:Schema version " + text(self.attr("version")) + ">"; });
  finish_record(sv, base, "schema_version", "SchemaVersion");
}

void define_config(nb::module_& m, nb::handle base) {
  ClassBuilder cf(m, "Config");
  cf.attr("CURRENT_PROJECT", nb::str("current-project"));
  cf.attr("UUID", nb::str("uuid"));
  cf.def("__str__", [](nb::handle self) {
    nb::object key = self.attr("key");
    nb::object value = self.attr("value");
    // The dashboard token is a secret: its value never appears in texts or logs.
    bool secret = PyUnicode_Check(key.ptr()) && nb::cast<std::string>(key) == "dashboard.token" && !value.is_none();
    return "<RAVO:Config " + text(key) + "=" + (secret ? std::string("********") : text(value)) + ">";
  });
  cf.classmethod(
      "get",
      [](nb::handle cls, nb::handle session, nb::handle key) -> nb::object {
        nb::object row = session.attr("get")(cls, key);
        // A missing key and a key stored with the value None both give None.
        return row.is_none() ? nb::none() : nb::object(row.attr("value"));
      },
      nb::arg("cls"), nb::arg("session"), nb::arg("key"));
  cf.classmethod(
      "set",
      [](nb::handle cls, nb::handle session, nb::handle key, nb::handle value) {
        nb::object row = find_or_create(
            session, [&] { return session.attr("get")(cls, key); },
            [&] {
              nb::object r = cls(nb::arg("key") = key, nb::arg("value") = value);
              session.attr("add")(r);
              return r;
            });
        // Needed for the row that was already there. For one just created it repeats the same
        // value, so both cases share the path to the commit.
        nb::setattr(row, "value", value);
        // Commits the whole session, so other pending changes of the caller are written with it;
        // it also ends the transaction opened by find_or_create.
        session.attr("commit")();
      },
      nb::arg("cls"), nb::arg("session"), nb::arg("key"), nb::arg("value").none());
  cf.classmethod(
      "get_current_project_id",
      [](nb::handle cls, nb::handle session) {
        // No project chosen yet is a normal state and gives None. The query uses one(), so several
        // matching rows raise an error.
        return unless_no_result(
            [&] {
              nb::object q = session.attr("query")(cls).attr("filter")(cls.attr("key").attr("__eq__")(cls.attr("CURRENT_PROJECT")));
              return nb::object(q.attr("one")().attr("value"));
            },
            [] { return nb::none(); });
      },
      nb::arg("cls"), nb::arg("session"));
  cf.classmethod(
      "set_current_project_id",
      [](nb::handle cls, nb::handle session, nb::handle project_id) {
        nb::object key = cls.attr("CURRENT_PROJECT");
        nb::object row = find_or_create(
            session,
            [&] { return session.attr("query")(cls).attr("filter")(cls.attr("key").attr("__eq__")(key)).attr("first")(); },
            [&] { return cls(nb::arg("key") = key, nb::arg("value") = project_id); });
        nb::setattr(row, "value", project_id);
        // The `create` step above returns the row without adding it, so it is added here, after
        // its value is set. This must precede the commit.
        session.attr("add")(row);
        session.attr("commit")();
      },
      nb::arg("cls"), nb::arg("session"), nb::arg("project_id").none());
  finish_record(cf, base, "config", "Config");
}

RecordType define_user(nb::module_& m, nb::handle base) {
  nb::object user_json = nb::make_tuple("id", "username", "full_name", "is_active", "roles");
  ClassBuilder us(m, "User");
  // Returns names of attributes, not their values. The password is left out of the tuple.
  us.def("__json__", [user_json](nb::handle) { return user_json; });
  us.classmethod(
      "get_current_user",
      [](nb::handle cls, nb::handle session) {
        // Creates the demo user on first use and commits at once, which also releases the write
        // lock. If duplicates exist, `lowest` picks the one with the smallest id, so repeated
        // calls agree.
        return find_or_create(
            session,
            [&] { return lowest(cls, session.attr("query")(cls).attr("filter")(cls.attr("username").attr("__eq__")("demo"))); },
            [&] {
              nb::object user = cls(nb::arg("username") = "demo");
              session.attr("add")(user);
              session.attr("commit")();
              return user;
            });
      },
      nb::arg("cls"), nb::arg("session"), "Default user is 'demo'");
  // "admin,editor" gives two names. When roles is None the split raises AttributeError and the
  // result is an empty list, while an empty text gives a list holding one empty name.
  us.property("rolenames", [](nb::handle self) -> nb::object {
    try {
      return self.attr("roles").attr("split")(",");
    } catch (nb::python_error& e) {
      // Errors outside Exception, such as KeyboardInterrupt, are not swallowed.
      if (!e.matches(PyExc_Exception)) throw;
      return nb::list();
    }
  });
  us.classmethod(
      "lookup",
      [](nb::handle cls, nb::handle username) {
        // Takes no session argument, unlike get_current_user: it uses the calling thread's
        // session, and may therefore trigger the first-use migration.
        nb::object session = lookup("ravo_core.db.models", "get_session")();
        return session.attr("query")(cls).attr("filter")(cls.attr("username").attr("__eq__")(username)).attr("one_or_none")();
      },
      nb::arg("cls"), nb::arg("username").none());
  us.classmethod(
      "identify",
      [](nb::handle cls, nb::handle id) {
        nb::object session = lookup("ravo_core.db.models", "get_session")();
        return session.attr("get")(cls, id);
      },
      nb::arg("cls"), nb::arg("id").none());
  us.property("identity", [](nb::handle self) { return self.attr("id"); });
  // Only assigns the attribute; the hashing comes from the setter registered for the password
  // column at the end of define_user.
  us.def("set_password", [](nb::handle self, nb::handle raw) { nb::setattr(self, "password", raw); },
         nb::arg("password"));
  us.def("check_password", [](nb::handle self, nb::handle raw) { return verify_password(self.attr("password"), raw); },
         nb::arg("password").none());
  us.def("__repr__", [](nb::handle self) {
    return "<User [" + text(self.attr("id")) + "] " + text(self.attr("username")) + " \"" + text(self.attr("full_name")) +
           "\">";
  });
  RecordType user = finish_record(us, base, "user", "User");
  // Passwords are kept as salted hashes, never as given.
  user.mapper->setters[static_cast<size_t>(user.mapper->column_index("password"))] =
      m.attr("hash_password");  // the module keeps it
  return user;
}

RecordType define_project(nb::module_& m, nb::handle base) {
  nb::object project_json = nb::make_tuple("id", "name", "owner_id", "created_date", "end_date", "owner");
  ClassBuilder pr(m, "ProjectRecord");
  pr.attr("DEFAULT_NAME", nb::str("Default Project"));
  pr.classmethod(
      "get_default_project",
      [](nb::handle cls, nb::handle session) {
        // Fetched before the search because the filter and the new record both need it. This may
        // itself create and commit the demo user, ahead of the project's own transaction.
        nb::object user = lookup("ravo_core.db.models", "User").attr("get_current_user")(session);
        return find_or_create(
            session,
            [&] {
              // Matches on the owner as well as the name, so a project of the same name belonging
              // to someone else is not taken for the default.
              return lowest(cls, session.attr("query")(cls).attr("filter")(
                                     cls.attr("name").attr("__eq__")(cls.attr("DEFAULT_NAME")),
                                     cls.attr("owner").attr("__eq__")(user)));
            },
            [&] {
              nb::object project = cls(nb::arg("name") = cls.attr("DEFAULT_NAME"), nb::arg("owner") = user);
              session.attr("add")(project);
              session.attr("commit")();
              return project;
            });
      },
      nb::arg("cls"), nb::arg("session"));
  pr.classmethod(
      "to_db",
      [](nb::handle cls, nb::handle session, nb::handle project) {
        nb::object name = project.attr("name");
        nb::object owner = lookup("ravo_core.db.models", "User").attr("get_current_user")(session);
        // The record belongs to the demo user and copies only the name. Unlike the other to_db
        // methods here, this one makes no call to add it to the session.
        return cls(nb::arg("name") = name, nb::arg("owner") = owner);
      },
      nb::arg("cls"), nb::arg("session"), nb::arg("project"), "Create a db record from a user project");
  pr.def("__json__", [project_json](nb::handle) { return project_json; });
  RecordType project = finish_record(pr, base, "project", "ProjectRecord");
  // Its KPI records are rows of their own, joined to the dictionary when it is read.
  project.mapper->readers[static_cast<size_t>(project.mapper->column_index("kpis"))] = &dbi::read_project_kpis;
  return project;
}

RecordType define_contributor(nb::module_& m, nb::handle base) {
  nb::object contributor_json = nb::make_tuple("id", "user_id", "project_id", "read_only");
  ClassBuilder co(m, "Contributor");
  co.def("__json__", [contributor_json](nb::handle) { return contributor_json; });
  RecordType contributor = finish_record(co, base, "contributor", "Contributor");
  return contributor;
}

RecordType define_pipeline(nb::module_& m, nb::handle base, nb::object state_enum) {
  ClassBuilder pl(m, "PipelineRecord");
  pl.attr("KPI_COLUMNS", nb::make_tuple("pipeline name", "percentage_fn_privileged", "percentage_fn_unprivileged",
                                        "diff_mislabeled_due_bias", "mislabeled_due_bias", "additional_prospects"));
  pl.def("__repr__", [](nb::handle self) {
    return "<PipelineRecord " + text(self.attr("id")) + " " + text(self.attr("type")) + ">";
  });
  // Compares by identity, which works because an enum member is a single object and the state
  // column is read back as a member of this same enum.
  pl.property("is_complete", [state_enum](nb::handle self) { return self.attr("state").is(state_enum.attr("COMPLETE")); });
  // Unpickles the snapshot on each read, so two reads give two separate objects and changes to one
  // are not written back. A row recorded without a snapshot gives None.
  pl.property("pipeline_object", [](nb::handle self) -> nb::object {
    nb::object raw = self.attr("raw_pipeline");
    if (raw.is_none()) return nb::none();
    nb::object pipeline;
    try {
      pipeline = lookup("pickle", "loads")(raw);
    } catch (nb::python_error& e) {
      // The restoring error stays what it is; the note says which row it came from.
      if (e.matches(PyExc_Exception)) {
        std::string note = "while restoring pipeline " + text(self.attr("id")) + " from its stored snapshot";
        nb::object error = nb::borrow(e.value());
        // Exceptions have add_note only from Python 3.11 on; on older ones the error goes out
        // without the note.
        if (nb::hasattr(error, "add_note")) error.attr("add_note")(note);
      }
      throw;
    }
    // The snapshot is taken before the row exists, so the id has to come from the row.
    nb::setattr(pipeline, "id", self.attr("id"));
    return pipeline;
  });
  // Builds the record together with those of its dataset loader and bias parameters: each to_db
  // here calls the next and links the result. Nothing is committed; the caller does that.
  pl.classmethod(
      "to_db",
      [](nb::handle cls, nb::handle session, nb::handle pipeline) {
        nb::object raw;
        try {
          raw = lookup("pickle", "dumps")(pipeline);
        } catch (nb::python_error& e) {
          // Pickle reports some objects it cannot handle, such as local functions, as
          // AttributeError. A failure is tolerated only while pytest runs a test, which it shows
          // through this variable; otherwise the error propagates and no record is made.
          bool unpicklable = e.matches(lookup("pickle", "PicklingError")) || e.matches(PyExc_AttributeError);
          if (!unpicklable || !truthy(environ_has("PYTEST_CURRENT_TEST"))) throw;
          raw = nb::none();
        }
        // A snapshot that is too large costs only the restored object: the row is still written
        // with its other columns, and pipeline_object then gives None.
        if (!dbi::snapshot_fits(session, pipeline, raw, "is recorded without a snapshot")) raw = nb::none();
        nb::object name = pipeline.attr("name");
        nb::object type = pipeline.attr("TYPE");
        nb::object state = pipeline.attr("state");
        nb::object project_id = pipeline.attr("project_id");
        nb::object algorithm = pipeline.attr("get_algorithm_class_name")();
        nb::object record = cls(nb::arg("name") = name, nb::arg("type") = type, nb::arg("state") = state,
                                nb::arg("project_id") = project_id, nb::arg("raw_pipeline") = raw,
                                nb::arg("algorithm_class") = algorithm);
        session.attr("add")(record);
        // Only a missing attribute means "no loader"; other errors of reading it propagate.
        nb::object loader = nb::steal(PyObject_GetAttrString(pipeline.ptr(), "dataset_loader"));
        // An invalid object means the lookup failed and an error is pending. It must be cleared
        // before going on, or a later Python call would run with it still set.
        if (!loader.is_valid()) {
          if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
          PyErr_Clear();
          loader = nb::none();
        }
        if (!loader.is_none()) {
          nb::object loader_record =
              lookup("ravo_core.db.models", "DatasetLoaderRecord").attr("to_db")(session, loader);
          // Linked by object, not by id, so nothing here has to read an id from the newly made
          // record.
          nb::setattr(loader_record, "data_pipeline", record);
        }
        return record;
      },
      nb::arg("cls"), nb::arg("session"), nb::arg("pipeline"), "Create a db record from a DataPipeline instance");
  // Gives one KPIRecord for each name in KPI_COLUMNS, in that order, so the list has the same
  // length for every pipeline. Without a project, or when its kpis are None, the values are None.
  pl.documented_property("kpis", "Pipeline level KPI columns", [](nb::handle self) {
    nb::object kpi = lookup("ravo_core.db.models", "KPIRecord");
    nb::object project = self.attr("project");
    nb::object kpis = project.is_none() ? nb::object(nb::dict()) : nb::object(project.attr("kpis"));
    if (kpis.is_none()) kpis = nb::dict();
    nb::object id = self.attr("id");
    nb::object source = nb::dict();
    for (const char* entry : {"data_pipeline_kpis", "debias_pipeline_kpis"}) {
      nb::object e = kpis.attr("get")(entry, nb::dict());
      if (truthy(e.attr("__contains__")(id))) {
        source = e;
        // The data pipeline entry is looked at first, and the search stops at the first entry that
        // contains this id.
        break;
      }
    }
    nb::list out;
    bool mapping = PyDict_Check(source.ptr());
    for (nb::handle name : lookup("ravo_core.db.models", "PipelineRecord").attr("KPI_COLUMNS"))
      out.append(kpi(name, mapping ? source.attr("get")(name) : nb::none()));
    return out;
  });
  RecordType pipeline = finish_record(pl, base, "pipeline", "PipelineRecord");
  pipeline.mapper->enums[static_cast<size_t>(pipeline.mapper->column_index("state"))] = state_enum;
  return pipeline;
}

RecordType define_loader(nb::module_& m, nb::handle base) {
  ClassBuilder dl(m, "DatasetLoaderRecord");
  dl.classmethod(
      "to_db",
      [](nb::handle cls, nb::handle session, nb::handle loader) {
        nb::object record = cls(nb::arg("label") = loader.attr("label"), nb::arg("test_splits") = loader.attr("splits"));
        session.attr("add")(record);
        // The bias parameters are made after the loader's record, then pointed at it through their
        // dataloader relation.
        nb::object bp = lookup("ravo_core.db.models", "BiasParamsRecord")
                            .attr("to_db")(session, loader.attr("natural_bias_params"));
        nb::setattr(bp, "dataloader", record);
        return record;
      },
      nb::arg("cls"), nb::arg("session"), nb::arg("dataset_loader"));
  dl.def("__repr__", [](nb::handle self) {
    return "<DatasetLoaderRecord " + text(self.attr("id")) + " " + text(self.attr("label")) + ">";
  });
  RecordType loader = finish_record(dl, base, "datasetloader", "DatasetLoaderRecord");
  return loader;
}

RecordType define_metrics(nb::module_& m, nb::handle base) {
  ClassBuilder mr(m, "MetricsRecord");
  mr.def("__repr__", [](nb::handle self) {
    return "<Metric: " + text(self.attr("kind")) + " " + text(self.attr("result")) + ">";
  });
  RecordType metrics = finish_record(mr, base, "metrics", "MetricsRecord");
  return metrics;
}

RecordType define_bias_params(nb::module_& m, nb::handle base) {
  ClassBuilder bp(m, "BiasParamsRecord");
  bp.classmethod(
      "to_db",
      [](nb::handle cls, nb::handle session, nb::handle params) {
        // The two outcome labels are stored as text whatever their type, so 1 becomes "1" and None
        // becomes "None". The other three values are passed on as they are.
        nb::object record = cls(nb::arg("protected") = params.attr("protected"),
                                nb::arg("privileged") = params.attr("privileged"),
                                nb::arg("unprivileged") = params.attr("unprivileged"),
                                nb::arg("positive_outcome_label") = nb::str(nb::handle(params.attr("positive_outcome_label"))),
                                nb::arg("negative_outcome_label") = nb::str(nb::handle(params.attr("negative_outcome_label"))));
        session.attr("add")(record);
        return record;
      },
      nb::arg("cls"), nb::arg("session"), nb::arg("bias_params"));
  RecordType bias_params = finish_record(bp, base, "biasparams", "BiasParamsRecord");
  return bias_params;
}

RecordType define_dataset(nb::module_& m, nb::handle base) {
  nb::list kinds;
  kinds.append(nb::make_tuple("INITIAL", "initial"));
  kinds.append(nb::make_tuple("REPAIRED", "repaired"));
  // Made before the class is finished, but to_db looks it up by name in the module at the time of
  // the call. The column stores the member's name, so a new dataset is written as "INITIAL".
  nb::object kind_enum = make_enum(m, "DatasetKind", kinds, "Enum", "The two kinds of dataset");
  ClassBuilder dr(m, "DatasetRecord");
  dr.classmethod(
      "to_db",
      [](nb::handle cls, nb::handle session, nb::handle dataset) {
        nb::object record = cls(nb::arg("name") = dataset.attr("name"),
                                nb::arg("kind") = lookup("ravo_core.db.models", "DatasetKind").attr("INITIAL"));
        session.attr("add")(record);
        return record;
      },
      nb::arg("cls"), nb::arg("session"), nb::arg("dataset"));
  RecordType dataset = finish_record(dr, base, "datasetrecord", "DatasetRecord");
  dataset.mapper->enums[static_cast<size_t>(dataset.mapper->column_index("kind"))] = kind_enum;
  return dataset;
}

struct Records {
  // Carries the record types that take part in relations. SchemaVersion and Config have none, so
  // they are not kept here.
  RecordType user, project, contributor, pipeline, loader, metrics, bias_params, dataset;
};

void relate_records(const Records& r) {
  // Declared ones in their class's order, then the back-references.
  relate(r.project.mapper, "owner", "User", Direction::ManyToOne, "owner_id", "projects");
  // This relation and the next have no inverse: a pipeline has no attribute leading back to a
  // project through these two columns.
  relate(r.project.mapper, "initial_pipeline", "PipelineRecord", Direction::ManyToOne, "initial_pipeline_id");
  relate(r.project.mapper, "final_pipeline", "PipelineRecord", Direction::ManyToOne, "final_pipeline_id");
  relate(r.contributor.mapper, "user", "User", Direction::ManyToOne, "user_id", "users");
  relate(r.contributor.mapper, "project", "ProjectRecord", Direction::ManyToOne, "project_id");
  relate(r.pipeline.mapper, "project", "ProjectRecord", Direction::ManyToOne, "project_id", "data_pipelines");
  relate(r.pipeline.mapper, "metrics", "MetricsRecord", Direction::OneToMany, "pipeline_id", "pipeline");
  // Relates the table to itself: children are the rows whose parent_id is this row's id, and the
  // parent entry below follows the same column the other way.
  relate(r.pipeline.mapper, "children", "PipelineRecord", Direction::OneToMany, "parent_id", "parent");
  relate(r.loader.mapper, "data_pipeline", "PipelineRecord", Direction::ManyToOne, "data_pipeline_id", "datasets");
  relate(r.metrics.mapper, "pipeline", "PipelineRecord", Direction::ManyToOne, "pipeline_id", "metrics");
  relate(r.bias_params.mapper, "dataloader", "DatasetLoaderRecord", Direction::ManyToOne, "dataloader_id", "bias_params");
  relate(r.dataset.mapper, "loader", "DatasetLoaderRecord", Direction::ManyToOne, "loader_id");
  relate(r.user.mapper, "projects", "ProjectRecord", Direction::OneToMany, "owner_id", "owner");
  relate(r.user.mapper, "users", "Contributor", Direction::OneToMany, "user_id", "user");
  relate(r.project.mapper, "data_pipelines", "PipelineRecord", Direction::OneToMany, "project_id", "project");
  relate(r.pipeline.mapper, "parent", "PipelineRecord", Direction::ManyToOne, "parent_id", "children");
  relate(r.pipeline.mapper, "datasets", "DatasetLoaderRecord", Direction::OneToMany, "data_pipeline_id", "data_pipeline");
  relate(r.loader.mapper, "bias_params", "BiasParamsRecord", Direction::OneToMany, "dataloader_id", "dataloader");
  // Runs after the last relation is declared, so the classes and inverses being referred to are
  // already registered. A relation is passed on as its position, which is why the list must not be
  // reordered afterwards.
  for (dbi::Mapper* mp : dbi::mappers())
    for (size_t i = 0; i < mp->relations.size(); ++i) dbi::make_relationship(*mp, static_cast<int>(i));
}

}  // namespace

// The order of these calls matters: the relations come last because they need the mappers of both
// ends.
void init_db_models(nb::module_& root) {
  submodule(root, "db", nullptr, true);
  nb::module_ m = submodule(root, "db.models");

  define_location(m);
  define_errors(m);
  dbi::define_mapping_classes(m);
  define_scoped_session(m);
  // Must come before define_user, which reads hash_password from the module to use it as the
  // password setter.
  define_session_functions(m);
  nb::object base = define_base(m);

  // Taken from the pipeline module, which must therefore be available already when this one is set
  // up.
  nb::object state_enum = lookup("ravo_core.pipeline", "PipelineState");

  Records r;
  define_schema_version(m, base);
  define_config(m, base);
  r.user = define_user(m, base);
  // A plain named tuple, not a record type: it has no table and no mapper, and the kpis property
  // of PipelineRecord finds it by name.
  make_namedtuple(m, "KPIRecord", {"name", "value"}, "KPI");
  r.project = define_project(m, base);
  r.contributor = define_contributor(m, base);
  r.pipeline = define_pipeline(m, base, state_enum);
  r.loader = define_loader(m, base);
  r.metrics = define_metrics(m, base);
  r.bias_params = define_bias_params(m, base);
  r.dataset = define_dataset(m, base);
  relate_records(r);
}

}  // namespace ravo::py
