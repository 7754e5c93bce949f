/*
 * Exercises the SQLite wrapper and the schema migration against real files in throwaway
 * directories. The wrapper tests cover value round trips, file modes, locking, transactions,
 * retries and connections per thread. The schema tests build a new, old, half-upgraded or too-new
 * file, run migrate on it, then query the tables to see which steps ran and what data they left.
 * Several tests use two connections, threads or a child process, because locks and visibility show
 * only from outside the connection that holds them.
 */
#include "engine/db/schema.h"
#include "engine/db/sqlite.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace ravo::db;
namespace fs = std::filesystem;

namespace {

// Declare it before any connection in a test: locals are destroyed in reverse order, so
// connections close their files before the directory is removed.
struct TempDir {
  fs::path path;
  TempDir() {
    // The process id separates test runs going on at once, and the object's address separates
    // directories alive together in one process.
    path = fs::temp_directory_path() / ("ravo-db-test-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const char* name) const { return (path / name).string(); }
};

// std::get throws when the value holds another type, so these helpers check the storage class as
// well as the content.
int64_t as_int(const Value& v) { return std::get<int64_t>(v); }
std::string as_text(const Value& v) { return std::get<std::string>(v); }

std::vector<std::string> columns_of(Connection& c, const char* table) { return c.column_names(table); }

// The inner quotes belong to the value: the config column holds JSON, so a string is stored with
// its quotes and compared that way.
const std::string kUuid = "\"0e1b8a2c-3f4d-11ee-be56-0242ac120002\"";

}  // namespace

TEST(DbSqlite, ValuesRoundTripByStorageClass) {
  TempDir d;
  Connection c(d.file("v.db"));
  // Columns without a declared type have no affinity, so SQLite stores each value in the class it
  // was bound with.
  c.exec("CREATE TABLE t (a, b, c, d, e)");
  c.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
            {Value(int64_t{-7}), Value(2.5), Value(std::string("t\xc3\xa9xt")), Value(Blob{std::string("\0\1", 2)}),
             Value()});
  auto rows = c.query("SELECT a, b, c, d, e FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(as_int(rows[0][0]), -7);
  EXPECT_EQ(std::get<double>(rows[0][1]), 2.5);
  EXPECT_EQ(as_text(rows[0][2]), "t\xc3\xa9xt");
  EXPECT_EQ(std::get<Blob>(rows[0][3]).bytes, std::string("\0\1", 2));
  EXPECT_TRUE(is_null(rows[0][4]));
  EXPECT_THROW(c.query("SELECT ?", {}), Error);
  EXPECT_THROW(c.exec("SELECT * FROM missing"), Error);
}

// A blob may refer to bytes held elsewhere: they are written as they are, the holder is
// let go once the value is, and a statement bound by hand keeps its own copy.
TEST(DbSqlite, BlobsReferringToHeldBytes) {
  TempDir d;
  Connection c(d.file("b.db"));
  c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)");
  // The explicit length of 6 keeps the leading NUL, which would otherwise end the literal at once
  // and leave an empty string.
  auto held = std::make_shared<std::string>(std::string("\0snap\xff", 6) + std::string(1 << 20, 'x'));
  {
    // The value shares ownership with `held`, which makes two owners. After the block the count
    // must be back to one, so neither the connection nor its statement may hang on to the blob.
    Value v(Blob::referring(*held, held));
    EXPECT_EQ(held.use_count(), 2);
    c.execute("INSERT INTO t (id, b) VALUES (1, ?)", {v});
  }
  EXPECT_EQ(held.use_count(), 1);
  {
    auto bytes = std::make_shared<std::string>("before");
    Statement st = c.prepare("INSERT INTO t (id, b) VALUES (2, ?)");
    // The temporary Value dies at the end of this line, before step() runs, so the statement
    // cannot rely on the caller's bytes.
    st.bind(1, Value(Blob::referring(*bytes, bytes)));
    (*bytes)[0] = 'X';  // after binding: the row keeps what was bound
    bytes.reset();
    EXPECT_FALSE(st.step());
  }
  auto rows = c.query("SELECT b FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<Blob>(rows[0][0]).view(), *held);
  EXPECT_EQ(std::get<Blob>(rows[1][0]).view(), "before");
  // Blobs compare by content: one read back from the file equals one that refers to memory held
  // here.
  EXPECT_EQ(std::get<Blob>(rows[0][0]), Blob::referring(*held, held));
}

TEST(DbSqlite, NewFileIsPrivateToItsOwner) {
  TempDir d;
  { Connection c(d.file("p.db")); c.exec("CREATE TABLE t (a)"); }
  struct stat st {};
  ASSERT_EQ(::stat(d.file("p.db").c_str(), &st), 0);
  // Under the common umask of 022, SQLite's own default would leave the file at 0644, readable by
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DbSqlite, OpeningAnExistingFileMakesItAndItsCompanionsPrivate) {
  TempDir d;
  auto mode_of = [](const std::string& f) {
    // lstat does not follow links. A missing file reads as mode 0, which matches none of the
    // expected modes, so a companion that has vanished fails the test too.
    struct stat st {};
    return ::lstat(f.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // The inner block closes the stream before chmod, so the byte is written while the file still
  // has its creation mode.
  auto make = [](const std::string& f, mode_t mode) {
    { std::ofstream(f).put('x'); }
    ::chmod(f.c_str(), mode);
  };
  std::string db = d.file("old.db");
  { Connection c(db); c.exec("CREATE TABLE t (a)"); }
  ::chmod(db.c_str(), 0644);
  // Empty companions are what a crash or another tool may leave; a non-empty journal
  // would be taken for a hot one.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::ofstream(db + suffix).close();
    ::chmod((db + suffix).c_str(), 0666);
  }
  // Tightening removes bits and adds none: 0444 masked with 0600 leaves 0400, not 0600.
  std::string read_only = d.file("read-only.db");
  make(read_only, 0444);
  // Someone else's file reached through a link keeps its mode.
  std::string target = d.file("target.db");
  { Connection c(target); c.exec("CREATE TABLE t (a)"); }
  ::chmod(target.c_str(), 0644);
  std::string link = d.file("link.db");
  fs::create_symlink(target, link);

  { Connection c(db); }
  { Connection c(read_only); }
  { Connection c(link); EXPECT_EQ(c.query("SELECT count(*) FROM t").size(), 1u); }
  EXPECT_EQ(mode_of(db), 0600u);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) EXPECT_EQ(mode_of(db + suffix), 0600u) << suffix;
  EXPECT_EQ(mode_of(read_only), 0400u);  // tightened, never loosened
  EXPECT_EQ(mode_of(target), 0644u);
}

// POSIX drops all of a process's record locks on a file as soon as it closes any descriptor for
// that file. Code that opens the database just to look at or change its mode, then closes it,
// would thus release the locks of a connection already in a transaction.
TEST(DbSqlite, OpeningAnotherConnectionKeepsTheLocksThisProcessHolds) {
  TempDir d;
  std::string db = d.file("locked.db");
  Connection holder(db);
  holder.exec("CREATE TABLE t (a)");
  ::chmod(db.c_str(), 0644);  // something for the next open to tighten
  holder.begin();
  holder.execute("INSERT INTO t VALUES (1)");
  { Connection other(db); }
  // Locks are per process: only another one sees whether ours are still held.
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(db.c_str(), O_RDWR);
    // Zeroed start and length mean the whole file. F_GETLK reports a conflicting lock held by
    // another process, or sets the type to F_UNLCK if there is none. A forked child does not
    // inherit its parent's locks, so the parent's show up as conflicts. The child leaves through
    // _exit, since running destructors would delete the directory the parent still uses.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::_exit(held ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write lock was lost";
  holder.rollback();
}

TEST(DbSqlite, TransactionRollsBackUnlessCommitted) {
  TempDir d;
  Connection c(d.file("t.db"));
  c.exec("CREATE TABLE t (a)");
  {
    // Leaving the scope without commit() must undo the insert; in the second block commit() comes
    // first, and the destructor must then leave the row alone.
    Transaction t(c);
    c.execute("INSERT INTO t VALUES (1)");
    EXPECT_TRUE(c.in_transaction());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_TRUE(c.query("SELECT a FROM t").empty());
  {
    Transaction t(c);
    c.execute("INSERT INTO t VALUES (2)");
    t.commit();
  }
  EXPECT_EQ(c.query("SELECT a FROM t").size(), 1u);
  EXPECT_TRUE(Error(19, "x").constraint());
}

TEST(DbSqlite, EachThreadHasItsOwnConnectionToOneDatabase) {
  TempDir d;
  Database db(d.file("m.db"));
  auto mine = db.connection();
  EXPECT_EQ(mine, db.connection());
  mine->exec("CREATE TABLE t (a)");
  // Held outside the thread so that the connection outlives it. Otherwise its address could be
  // reused, and the comparison with `mine` would prove nothing.
  std::shared_ptr<Connection> other;
  std::thread th([&] {
    other = db.connection();
    other->execute("INSERT INTO t VALUES (1)");
  });
  th.join();
  EXPECT_NE(other, mine);
  EXPECT_EQ(mine->query("SELECT a FROM t").size(), 1u);

  Database mem("");
  mem.connection()->exec("CREATE TABLE m (a)");
  // The second thread must find table m, and its row must be readable here after the join, so both
  // threads work on one database.
  std::thread th2([&] { mem.connection()->execute("INSERT INTO m VALUES (3)"); });
  th2.join();
  EXPECT_EQ(as_int(mem.connection()->query("SELECT a FROM m")[0][0]), 3);
}

TEST(DbSchema, NewFileHasTheTenTablesInDeclaredColumnOrder) {
  TempDir d;
  Connection c(d.file("n.db"));
  auto r = migrate(c, kUuid);
  EXPECT_TRUE(r.created);
  EXPECT_FALSE(r.found.has_value());
  EXPECT_EQ(r.version, 5);
  auto names = c.table_names();
  // Names are expected in alphabetical order, not in order of creation.
  std::vector<std::string> want = {"biasparams", "config", "contributor", "datasetloader", "datasetrecord",
                                   "metrics", "pipeline", "project", "schema_version", "user"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(columns_of(c, "project"),
            (std::vector<std::string>{"id", "name", "owner_id", "created_date", "end_date", "kpis",
                                      "initial_pipeline_id", "final_pipeline_id"}));
  EXPECT_EQ(columns_of(c, "pipeline"),
            (std::vector<std::string>{"id", "name", "type", "state", "created_date", "start_date",
                                      "last_modified_date", "project_id", "algorithm_class", "raw_pipeline",
                                      "issues_summary", "profiler_top5", "parent_id"}));
  EXPECT_EQ(columns_of(c, "user"),
            (std::vector<std::string>{"id", "username", "password", "full_name", "is_active", "roles"}));
  auto types = c.query("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('user')");
  // Row 4 is is_active, counting from 0 in column order. SQLite reports a default as SQL text, so
  // its quotes are part of the expected string.
  EXPECT_EQ(as_text(types[4][1]), "BOOLEAN");
  EXPECT_EQ(as_text(types[4][3]), "'true'");
  auto state = c.query("SELECT type FROM pragma_table_info('pipeline') WHERE name = 'state'");
  EXPECT_EQ(as_text(state[0][0]), "VARCHAR(8)");
  auto fk = c.query("SELECT \"table\", \"from\", on_delete FROM pragma_foreign_key_list('datasetloader')");
  ASSERT_EQ(fk.size(), 1u);
  EXPECT_EQ(as_text(fk[0][0]), "pipeline");
  EXPECT_EQ(as_text(fk[0][2]), "CASCADE");
  auto idx = c.query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'project' ORDER BY name");
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(as_text(idx[0][0]), "ix_project_created_date");

  EXPECT_EQ(as_int(c.query("SELECT version FROM schema_version")[0][0]), 5);
  auto user = c.query("SELECT id, username, is_active FROM user");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(as_text(user[0][1]), "demo");
  // The column default is the text 'true', so an integer 1 here shows that the insert sets the
  // flag explicitly.
  EXPECT_EQ(as_int(user[0][2]), 1);
  auto proj = c.query("SELECT name, owner_id, kpis, created_date, end_date FROM project");
  ASSERT_EQ(proj.size(), 1u);
  EXPECT_EQ(as_text(proj[0][0]), "Default Project");
  EXPECT_EQ(as_int(proj[0][1]), as_int(user[0][0]));
  EXPECT_EQ(as_text(proj[0][2]), "{}");
  // A date of 10 characters, a separator, a time of 8, a point and six fractional digits make 26.
  EXPECT_EQ(as_text(proj[0][3]).size(), 26u);
  EXPECT_TRUE(is_null(proj[0][4]));
  EXPECT_EQ(as_text(c.query("SELECT value FROM config WHERE key = 'uuid'")[0][0]), kUuid);
  EXPECT_TRUE(c.query("SELECT 1 FROM config WHERE key = 'current-project'").empty());

  // A second run writes nothing.
  auto again = migrate(c, "\"other\"");
  EXPECT_FALSE(again.created);
  // The second call passes a different uuid, which must not replace the stored one.
  EXPECT_TRUE(again.steps.empty());
  EXPECT_EQ(c.query("SELECT 1 FROM project").size(), 1u);
  EXPECT_EQ(as_text(c.query("SELECT value FROM config WHERE key = 'uuid'")[0][0]), kUuid);
}

TEST(DbSchema, FailedSetUpOfNewFileLeavesNothing) {
  TempDir d;
  Connection c(d.file("f.db"));
  // A temporary table shadows "project", so the default project's insert fails after the
  // tables, the version and the user were written.
  c.exec("CREATE TEMP TABLE project (x)");
  EXPECT_THROW(migrate(c, kUuid), Error);
  // SQLite looks up an unqualified name among temporary tables first. The failure therefore comes
  // late, and an empty list shows that the tables created earlier were rolled back with everything
  // else.
  EXPECT_TRUE(c.table_names().empty());
}

namespace {
// A version-1 file as the first release wrote it.
void write_version_1(Connection& c, bool with_version_row = true) {
  // Leaves out the columns and tables that later steps add, such as kpis and metrics, so an
  // upgrade has real work to do. The "Old" project lets tests see that existing rows survive and
  // that no default project joins them.
  c.exec(
      "CREATE TABLE schema_version (version INTEGER NOT NULL, PRIMARY KEY (version));"
      "CREATE TABLE config (key VARCHAR NOT NULL, value JSON, PRIMARY KEY (key));"
      "CREATE TABLE user (id INTEGER NOT NULL, username VARCHAR, password VARCHAR, full_name VARCHAR,"
      " is_active BOOLEAN DEFAULT 'true', roles VARCHAR, PRIMARY KEY (id));"
      "CREATE TABLE project (id INTEGER NOT NULL, name VARCHAR, owner_id INTEGER, created_date DATETIME,"
      " end_date DATETIME, PRIMARY KEY (id));"
      "CREATE TABLE pipeline (id INTEGER NOT NULL, name VARCHAR, type VARCHAR, state VARCHAR(8),"
      " created_date DATETIME, start_date DATETIME, last_modified_date DATETIME, project_id INTEGER,"
      " algorithm_class VARCHAR, parent_id INTEGER, PRIMARY KEY (id));"
      "INSERT INTO user (id, username) VALUES (1, 'demo');"
      "INSERT INTO project (id, name, owner_id) VALUES (1, 'Old', 1);");
  if (with_version_row) c.exec("INSERT INTO schema_version VALUES (1)");
}
}  // namespace

TEST(DbSchema, OldFileIsUpgradedStepByStep) {
  TempDir d;
  Connection c(d.file("o.db"));
  write_version_1(c);
  auto r = migrate(c, kUuid);
  EXPECT_FALSE(r.created);
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.steps, (std::vector<int>{2, 3, 4, 5}));
  // The version must be replaced, not added: a second row would make the next migrate fail with
  // MultipleRows.
  EXPECT_EQ(as_int(c.query("SELECT version FROM schema_version")[0][0]), 5);
  auto project = columns_of(c, "project");
  for (auto name : {"initial_pipeline_id", "final_pipeline_id", "kpis"})
    EXPECT_NE(std::find(project.begin(), project.end(), name), project.end()) << name;
  auto pipeline = columns_of(c, "pipeline");
  for (auto name : {"raw_pipeline", "issues_summary", "profiler_top5"})
    EXPECT_NE(std::find(pipeline.begin(), pipeline.end(), name), pipeline.end()) << name;
  EXPECT_EQ(as_text(c.query("SELECT value FROM config WHERE key = 'uuid'")[0][0]), kUuid);
  // Missing tables are made whole; no default records are added to an old file.
  EXPECT_EQ(columns_of(c, "metrics").size(), 4u);
  EXPECT_EQ(c.query("SELECT 1 FROM project").size(), 1u);
}

TEST(DbSchema, VersionFourRunsOnlyTheLastStep) {
  TempDir d;
  Connection c(d.file("four.db"));
  write_version_1(c, false);
  // Steps 2 to 4 are run directly with another uuid. Finding that uuid at the end shows that it is
  // written before step 5 and that migrate did not repeat the earlier steps.
  for (int v : {2, 3, 4}) run_upgrade(c, v, "\"kept\"");
  c.exec("INSERT INTO schema_version VALUES (4)");
  auto r = migrate(c, kUuid);
  EXPECT_EQ(r.steps, (std::vector<int>{5}));
  EXPECT_EQ(as_text(c.query("SELECT value FROM config WHERE key = 'uuid'")[0][0]), "\"kept\"");
}

TEST(DbSchema, TablesWithoutVersionRowAreUpgradedFromTheStart) {
  // An empty version table and an absent one must be treated alike. The other tables mark the file
  // as old, so it is upgraded from step 2 instead of being set up as new.
  for (bool empty_table : {true, false}) {
    TempDir d;
    Connection c(d.file("nv.db"));
    write_version_1(c, false);
    if (!empty_table) c.exec("DROP TABLE schema_version");
    auto r = migrate(c, kUuid);
    EXPECT_FALSE(r.created);
    EXPECT_EQ(r.steps, (std::vector<int>{2, 3, 4, 5}));
    auto project = columns_of(c, "project");
    EXPECT_NE(std::find(project.begin(), project.end(), "kpis"), project.end());
    EXPECT_EQ(as_int(c.query("SELECT version FROM schema_version")[0][0]), 5);
    EXPECT_EQ(c.query("SELECT 1 FROM project").size(), 1u);  // no default project added
  }
}

TEST(DbSchema, InterruptedStepRunsAgainWithoutFailing) {
  TempDir d;
  Connection c(d.file("i.db"));
  write_version_1(c);
  // Step 2 ran its first statement, then the process died before the version was written.
  c.exec("ALTER TABLE project ADD COLUMN initial_pipeline_id INT");
  auto r = migrate(c, kUuid);
  EXPECT_EQ(r.steps, (std::vector<int>{2, 3, 4, 5}));
  // SQLite rejects adding a column that exists, so a step has to look at the table first. Run
  // again on a finished file, step 2 has nothing left to do and returns an empty list.
  EXPECT_EQ(run_upgrade(c, 2, kUuid).size(), 0u);
}

TEST(DbSchema, SeveralVersionRowsAreRefused) {
  TempDir d;
  Connection c(d.file("s.db"));
  write_version_1(c);
  c.exec("INSERT INTO schema_version VALUES (2)");
  EXPECT_THROW(migrate(c, kUuid), MultipleRows);
}

TEST(DbSchema, VersionAboveLatestIsLeftAlone) {
  TempDir d;
  Connection c(d.file("h.db"));
  migrate(c, kUuid);
  // 7 is above the latest version, 5, so no step may run and the number must stay. The dropped
  // table still comes back, because missing tables are created whatever the version.
  c.exec("UPDATE schema_version SET version = 7; DROP TABLE datasetrecord");
  auto r = migrate(c, kUuid);
  EXPECT_TRUE(r.steps.empty());
  EXPECT_EQ(r.version, 7);
  auto names = c.table_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "datasetrecord"), names.end());
}

// ---------------------------------------------------------------- files shared by many writers

TEST(DbSqlite, WriteTransactionWaitsForTheLockHolder) {
  TempDir d;
  Connection a(d.file("w.db")), b(d.file("w.db"));
  a.exec("CREATE TABLE t (a)");
  a.begin();
  a.execute("INSERT INTO t VALUES (1)");
  // From here until the join, the thread alone uses connection `a` and the main thread uses `b`,
  // so neither connection is shared at the same moment.
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a.commit();
  });
  auto t0 = std::chrono::steady_clock::now();
  b.begin();  // write lock taken at once: waits for `a`, then sees its row
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(b.query("SELECT count(*) FROM t")[0][0], Value(int64_t{1}));
  b.execute("INSERT INTO t VALUES (2)");
  b.commit();
  holder.join();
  // The clock starts after the thread does, so part of the 200 ms sleep may already have passed;
  // 150 leaves room for that.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
}

TEST(DbSqlite, LockedWorkIsRunAgainWholeOnlyWhileBusy) {
  int calls = 0;
  // Two busy failures and then a result: the work runs three times and the third run's 7 is
  // returned. The constraint error below must come through after one run, since repeating the work
  // could not cure it.
  int got = retry_busy([&] {
    if (++calls < 3) throw Error(5 /* SQLITE_BUSY */, "database is locked");
    return 7;
  });
  EXPECT_EQ((std::pair{got, calls}), (std::pair{7, 3}));
  calls = 0;
  EXPECT_THROW(retry_busy([&]() -> int {
                 ++calls;
                 throw Error(19 /* SQLITE_CONSTRAINT */, "UNIQUE constraint failed");
               }),
               Error);
  EXPECT_EQ(calls, 1);
  // Code 6 is SQLITE_LOCKED, which counts as busy like 5; code 1 is the general SQLITE_ERROR and
  // does not.
  EXPECT_TRUE(Error(6, "x").busy());
  EXPECT_FALSE(Error(1, "x").busy());
}

TEST(DbSqlite, ErrorsNameTheFile) {
  TempDir d;
  std::string path = d.file("named.db");
  Connection c(path);
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one initializer list.
  for (auto run : {+[](Connection& c) { c.exec("SELECT * FROM missing"); },
                   +[](Connection& c) { c.query("SELECT nope FROM sqlite_master"); }}) {
    try {
      run(c);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("(database " + path + ")"), std::string::npos) << e.what();
    }
  }
  try {
    // The parent directory does not exist and SQLite does not create it, so opening fails and the
    // message must still carry the path.
    Connection bad(d.file("no/such/folder.db"));
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(d.file("no/such/folder.db")), std::string::npos) << e.what();
  }
}

TEST(DbSchema, ConnectionsMigratingANewFileTogetherSetItUpOnce) {
  TempDir d;
  std::string path = d.file("together.db");
  std::vector<std::thread> pool;
  // Each thread writes its own slot and the vector is never resized, so no lock is needed.
  // Exceptions are caught inside the thread because one that escaped would end the process.
  std::vector<std::string> errors(6);
  for (size_t i = 0; i < errors.size(); ++i)
    pool.emplace_back([&, i] {
      try {
        Connection c(path);
        migrate(c, kUuid);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(errors, std::vector<std::string>(6));
  Connection c(path);
  // One row each shows that a single thread did the set-up and that the other five found it
  // finished, rather than adding a second user, project or uuid.
  EXPECT_EQ(c.query("SELECT count(*) FROM user")[0][0], Value(int64_t{1}));
  EXPECT_EQ(c.query("SELECT count(*) FROM project")[0][0], Value(int64_t{1}));
  EXPECT_EQ(c.query("SELECT count(*) FROM config")[0][0], Value(int64_t{1}));
  EXPECT_EQ(c.query("SELECT version FROM schema_version"), (std::vector<Row>{{Value(int64_t{5})}}));
}
