// ravo_core.db.migrate: creation of the tables of a new database and the upgrade of files
// written by older releases.
#include "python/db/internal.h"
#include "python/core/modules.h"

namespace ravo::py {
namespace {

// JSON text of a new time-based identity: the quoted 36-character UUID text.
std::string new_identity() {
  std::string u = nb::cast<std::string>(nb::str(lookup("uuid", "uuid1")()));
  return "\"" + u + "\"";
}

template <typename F>
auto on_connection(nb::handle engine, F&& f) {
  auto& e = dbi::engine_of(engine);
  try {
    nb::gil_scoped_release unlocked;
    auto conn = e.db->connection();
    return f(*conn);
  } catch (const ravo::db::Error& err) {
    dbi::raise_engine_error(err);
  } catch (const ravo::db::MultipleRows& err) {
    dbi::raise_engine_error(err);
  }
}

}  // namespace

void init_db_migrate(nb::module_& root) {
  nb::module_ m = submodule(root, "db.migrate");
  m.attr("LATEST_SCHEMA_VERSION") = ravo::db::kLatestSchemaVersion;
  m.attr("models") = nb::module_::import_("ravo_core.db.models");

  m.def(
      "migrate",
      [](nb::handle engine, nb::handle Session) {
        // The session block of the migration: the thread's session is closed at its end.
        nb::object session = Session();
        std::string identity = new_identity();
        try {
          on_connection(engine, [&](ravo::db::Connection& c) { return ravo::db::migrate(c, identity); });
        } catch (...) {
          session.attr("close")();
          throw;
        }
        session.attr("close")();
      },
      nb::arg("engine"), nb::arg("Session"), "Connect to the db and ensure the tables are current");

  for (auto& u : ravo::db::upgrades()) {
    int version = u.version;
    m.def(
        u.name,
        [version](nb::handle engine) {
          std::string identity = version == 4 ? new_identity() : std::string();
          on_connection(engine, [&](ravo::db::Connection& c) {
            return ravo::db::retry_busy([&] {
              ravo::db::Transaction t(c);
              ravo::db::run_upgrade(c, version, identity);
              t.commit();
              return 0;
            });
          });
        },
        nb::arg("engine"), u.description);
  }
}

}  // namespace ravo::py
