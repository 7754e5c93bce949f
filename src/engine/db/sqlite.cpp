/*
 * Wraps SQLite's C API so that failures arrive as exceptions and resources are released by
 * destructors. A Database gives each thread its own connection, a connection prepares statements,
 * and a Transaction brackets the work between begin and commit. Waiting for locks rests on a
 * per-thread deadline that BusyBudget sets and that both the busy handler and the retry pauses
 * read. The rest narrows file permissions and formats the current time.
 */
#include "engine/db/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace ravo::db {

namespace {

// An in-memory database has an empty file name, so its messages stay as they are.
std::string with_file(std::string msg, sqlite3* db) {
  const char* f = db ? sqlite3_db_filename(db, "main") : nullptr;
  if (f && *f) msg += std::string(" (database ") + f + ")";
  return msg;
}

[[noreturn]] void fail(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte is the primary code: 2067, a unique violation, becomes 19, SQLITE_CONSTRAINT.
  throw Error(rc & 0xff, with_file(std::move(msg), db));
}

using Clock = std::chrono::steady_clock;

// The calling thread's deadline for lock waits, while a BusyBudget is alive.
thread_local bool t_has_deadline = false;
// Has a meaning only while t_has_deadline is true.
thread_local Clock::time_point t_deadline;

// Short sleeps that grow, with jitter so waiting connections do not wake in step.
std::chrono::microseconds backoff_delay(int attempt) {
  // One generator per thread needs no locking, and the seed mixes thread id and time so that
  // threads and processes draw different delays.
  thread_local std::minstd_rand rng(static_cast<unsigned>(
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^ static_cast<size_t>(Clock::now().time_since_epoch().count())));
  // Attempt 0 gives a cap of 1000 µs, attempt 1 gives 2000, and attempt 6 gives 64000, cut to
  // 50000. Limiting the shift keeps large counts from overflowing; the sleep is drawn between a
  // quarter of the cap and the cap.
  int64_t cap_us = std::min<int64_t>(int64_t{1000} << std::min(attempt, 6), 50000);  // 2 ms .. 50 ms
  std::uniform_int_distribution<int64_t> d(cap_us / 4, cap_us);
  return std::chrono::microseconds(d(rng));
}

// Busy handler of every connection: waits while the lock is held, up to the thread's
// deadline, or kBusyBudget from the first wait of this lock request.
int wait_for_lock(void* arg, int count) {
  auto* started = static_cast<Clock::time_point*>(arg);
  auto now = Clock::now();
  // SQLite restarts the count at 0 for each lock request, so this marks the start of a new wait.
  if (count == 0) *started = now;
  auto deadline = t_has_deadline ? t_deadline : *started + kBusyBudget;
  // Returning 0 makes SQLite give up and report SQLITE_BUSY to the call that wanted the lock.
  if (now >= deadline) return 0;
  auto delay = std::min<Clock::duration>(backoff_delay(count), deadline - now);
  std::this_thread::sleep_for(delay);
  return 1;
}

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) fail(db, rc);
}

// Ids are not reused, so a connection that a thread still keeps for a destroyed Database is not
// handed to a later one.
std::atomic<uint64_t> next_database_id{1};

}  // namespace

bool Error::constraint() const { return code == SQLITE_CONSTRAINT; }
// SQLITE_LOCKED comes from connections sharing a cache, as in-memory databases do here. SQLite
// does not call the busy handler for it, so retry_busy has to do the waiting.
bool Error::busy() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

// ---------------------------------------------------------------- BusyBudget

BusyBudget::BusyBudget() : saved_(t_deadline), had_saved_(t_has_deadline) {
  auto mine = Clock::now() + kBusyBudget;
  // With an outer deadline 5 seconds away, the new 30-second one is dropped and the outer one
  // stays.
  if (!t_has_deadline || mine < t_deadline) t_deadline = mine;
  t_has_deadline = true;
}

// Budgets must end in reverse order on the thread that made them, as scoped objects do; otherwise
// a stale deadline would be restored.
BusyBudget::~BusyBudget() {
  t_deadline = saved_;
  t_has_deadline = had_saved_;
}

bool BusyBudget::spent() const { return Clock::now() >= t_deadline; }

void BusyBudget::backoff(int attempt) const {
  auto now = Clock::now();
  if (now >= t_deadline) return;
  // Adding 4 starts the pauses higher than the busy handler's: attempt 1 draws from 8 to 32 ms,
  // later ones from 12.5 to 50 ms.
  std::this_thread::sleep_for(std::min<Clock::duration>(backoff_delay(attempt + 4), t_deadline - now));
}

// ---------------------------------------------------------------- Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  const char* tail = nullptr;
  // The length is passed, so the text need not end in a NUL. Only the first statement is compiled;
  // anything after it is not run.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) fail(db, rc);
  // Text of nothing but blanks or comments compiles without an error and yields no statement.
  if (!stmt_) throw Error(SQLITE_MISUSE, "empty statement");
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// The source gives up its handle, so the statement is finalized once.
Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }

void Statement::bind(int position, const Value& v) { bind(position, v, false); }

void Statement::bind(int position, const Value& v, bool borrowed) {
  // SQLITE_STATIC lets SQLite read the caller's memory while stepping, so the values must live
  // that long; SQLITE_TRANSIENT copies them during the bind.
  const auto keep = borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT;
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(v)) {
    rc = sqlite3_bind_null(stmt_, position);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, position, *i);
  } else if (auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, position, *d);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    rc = sqlite3_bind_text64(stmt_, position, s->data(), s->size(), keep, SQLITE_UTF8);
  } else {
    const std::string_view b = std::get<Blob>(v).view();
    rc = sqlite3_bind_blob64(stmt_, position, b.data(), b.size(), keep);
  }
  check(db_, rc);
}

void Statement::bind(std::string_view name, const Value& v) {
  std::string n(name);
  // The name includes its prefix, as in ":uuid". SQLite answers 0 for a name it does not know.
  int pos = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (pos == 0) throw Error(SQLITE_RANGE, "no parameter named " + n);
  bind(pos, v);
}

void Statement::bind_all(const std::vector<Value>& values) { bind_all(values, false); }

void Statement::bind_all(const std::vector<Value>& values, bool borrowed) {
  // Without this check, SQLite would silently treat parameters left unbound as NULL.
  if (static_cast<int>(values.size()) != parameter_count())
    throw Error(SQLITE_RANGE, "statement takes " + std::to_string(parameter_count()) + " parameters, " +
                                  std::to_string(values.size()) + " given");
  for (size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i) + 1, values[i], borrowed);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

bool Statement::readonly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

// Stop once this gives false: stepping a finished statement again would run it from the start.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

Value Statement::column(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, i);
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      // The length is asked for after the text, so it counts UTF-8 bytes. The copy is needed
      // because SQLite's pointer is valid only until the next step or reset.
      return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
      size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt_, i));
      // SQLite gives a null pointer for a blob of zero length; it becomes an empty Blob, distinct
      // from NULL.
      return Blob{p ? std::string(p, n) : std::string()};
    }
    default:
      return std::monostate{};
  }
}

Row Statement::row() const {
  Row r;
  int n = column_count();
  r.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) r.push_back(column(i));
  return r;
}

void Statement::reset() {
  // The result is ignored because it repeats the error of the last step, which step() has already
  // thrown.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---------------------------------------------------------------- Connection

Connection::Connection(const std::string& path, bool uri) {
  if (!uri && !path.empty()) {
    // The file is private to its owner: it holds the dashboard token. A new one is made
    // so; an existing one, and what journals are left beside it, are tightened. SQLite
    // gives new journals the permissions of the database file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL makes the open succeed only for a file created just now. SQLite takes the empty file
    // as a new database.
    if (fd >= 0) ::close(fd);
    make_private(path);
  }
  // Serialized mode: a connection may be used from any thread.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (uri) flags |= SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // SQLite may hand out a handle even when opening fails. The destructor does not run after a
    // throwing constructor, so it is closed here, once its message has been copied.
    sqlite3_close(db_);
    db_ = nullptr;
    if (!uri && !path.empty()) msg += " (database " + path + ")";
    throw Error(rc & 0xff, msg);
  }
  sqlite3_extended_result_codes(db_, 0);
  // SQLite keeps the member's address, which stays valid because a connection can be neither
  // copied nor moved.
  sqlite3_busy_handler(db_, &wait_for_lock, &lock_wait_started_);
}

Connection::~Connection() {
  // Statements still alive do not make this fail: SQLite frees the connection when the last of
  // them is finalized.
  if (db_) sqlite3_close_v2(db_);
}

void Connection::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  // Stops at the first statement that fails; outside a transaction, the ones before it stay in
  // effect.
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(rc & 0xff, with_file(std::move(msg), db_));
  }
}

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

std::vector<Row> Connection::query(std::string_view sql, const std::vector<Value>& params) {
  Statement st(db_, sql);
  st.bind_all(params, true);  // params outlive st
  std::vector<Row> rows;
  while (st.step()) rows.push_back(st.row());
  return rows;
}

int Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  Statement st(db_, sql);
  st.bind_all(params, true);  // params outlive st
  while (st.step()) {
  }
  // Counts the latest INSERT, UPDATE or DELETE, so after any other kind of statement it repeats an
  // earlier number.
  return changes();
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
// A limit of -1 reads the current value without changing it.
int64_t Connection::max_value_bytes() const { return sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, -1); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
void Connection::begin() { exec("BEGIN IMMEDIATE"); }

std::string Connection::filename() const {
  const char* f = sqlite3_db_filename(db_, "main");
  return f ? f : "";
}
void Connection::commit() { exec("COMMIT"); }
void Connection::rollback() {
  // After some errors, such as a full disk, SQLite may already have rolled back, and a second
  // ROLLBACK would fail.
  if (in_transaction()) exec("ROLLBACK");
}

std::vector<std::string> Connection::table_names() {
  std::vector<std::string> names;
  for (auto& r : query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"))
    names.push_back(std::get<std::string>(r[0]));
  return names;
}

std::vector<std::string> Connection::column_names(const std::string& table) {
  std::vector<std::string> names;
  std::string quoted = "\"";
  for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += "\"";
  for (auto& r : query("PRAGMA table_info(" + quoted + ")")) names.push_back(std::get<std::string>(r[1]));
  return names;
}

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(Connection& c) : c_(c) { c_.begin(); }

Transaction::~Transaction() {
  if (!done_) {
    // An exception leaving a destructor would end the program, so a failed rollback is dropped.
    try {
      c_.rollback();
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  c_.commit();
  // Set only after COMMIT succeeds; if it fails on a lock, the transaction is still open and the
  // destructor rolls it back.
  done_ = true;
}

// ---------------------------------------------------------------- Database

Database::Database(std::string path) : path_(std::move(path)), id_(next_database_id++) {
  memory_ = path_.empty() || path_ == ":memory:";
  if (memory_) {
    // The id keeps in-memory databases of one process apart, while connections using the same name
    // share their content.
    uri_ = "file:ravo-memory-" + std::to_string(id_) + "?mode=memory&cache=shared";
    anchor_ = open();
  }
}

Database::~Database() = default;

std::shared_ptr<Connection> Database::open() const {
  return memory_ ? std::make_shared<Connection>(uri_, true) : std::make_shared<Connection>(path_);
}

std::shared_ptr<Connection> Database::connection() {
  // Closed when the thread ends (unless a session still holds it).
  thread_local std::unordered_map<uint64_t, std::shared_ptr<Connection>> mine;
  auto& slot = mine[id_];
  // If opening throws, the slot stays empty and the thread's next request tries again.
  if (!slot) slot = open();
  return slot;
}

namespace {

// The file's mode reduced to its owner's read and write. The file is held by an O_PATH
// descriptor: closing a real one would drop this process's SQLite locks on it, and the
// change goes to the very file examined, never to one swapped in since.
void make_file_private(const std::string& file) {
  int fd = ::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;  // missing, or not ours to reach
  struct stat st {};
  // A symbolic link is seen as itself (O_NOFOLLOW): what it points to is left alone.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    mode_t mode = st.st_mode & 07777;
    // Bits are only taken away: 0644 becomes 0600, while 0400 stays as it is.
    if (mode != (mode & 0600)) {
      // An O_PATH descriptor cannot be given to fchmod, so the change goes through its /proc
      // entry, which leads to the held file.
      std::string held = "/proc/self/fd/" + std::to_string(fd);
      (void)::chmod(held.c_str(), mode & 0600);  // without /proc the file stays as it is
    }
  }
  ::close(fd);
}

}  // namespace

void make_private(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) make_file_private(path + suffix);
}

std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // "a.db" gives ".", "/a.db" gives "/", and "/x/a.db" gives "/x".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

unsigned folder_open_to_others(const std::string& path) {
  struct stat st {};
  if (::stat(folder_of(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  // A folder with 0775 returns those bits and one with 0755 returns 0. A folder that cannot be
  // examined also gives 0.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) ? static_cast<unsigned>(st.st_mode & 07777) : 0;
}

std::string utc_now_text() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long micros = static_cast<long>(us % 1000000);
  // Division rounds toward zero, so a clock before 1970 leaves a negative remainder: -1 µs becomes
  // second -1 with 999999 µs.
  if (micros < 0) {
    micros += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  // Zero-padded fields of fixed width make the texts sort in time order for four-digit years.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  return buf;
}

}  // namespace ravo::db
