// SQLite through its C API: connections that any thread may use, prepared statements,
// values, transactions and the per-thread connections of one database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ravo::db {

// A failure reported by SQLite; `code` is its primary result code. The message names the
// database file, so a user with several data folders knows which one failed.
struct Error : std::runtime_error {
  Error(int code, const std::string& what) : std::runtime_error(what), code(code) {}
  bool constraint() const;
  // Another connection holds the lock (SQLITE_BUSY or SQLITE_LOCKED).
  bool busy() const;
  int code;
};

// How long a write waits for a database that other processes or threads hold locked
// before the lock error reaches the caller: the whole transaction's budget, waits for
// each lock and every retry of the transaction included.
inline constexpr std::chrono::milliseconds kBusyBudget{30000};

// Sets the calling thread's deadline for lock waits to now + kBusyBudget while it lives
// (an enclosing budget that ends sooner is kept). Lock waits of a thread without one are
// bounded by kBusyBudget each.
class BusyBudget {
 public:
  BusyBudget();
  ~BusyBudget();
  BusyBudget(const BusyBudget&) = delete;
  BusyBudget& operator=(const BusyBudget&) = delete;
  // Whether the deadline has passed.
  bool spent() const;
  // Sleeps before attempt `attempt` (1, 2, ...): growing, jittered, never past the deadline.
  void backoff(int attempt) const;

 private:
  std::chrono::steady_clock::time_point saved_;
  bool had_saved_;
};

// Runs `work` (a whole transaction: begin, statements, commit) and runs it again from its
// start, after a backoff, while it fails because the database is locked and the budget
// lasts. `work` must leave no transaction open when it throws.
template <typename F>
auto retry_busy(F&& work) -> decltype(work()) {
  BusyBudget budget;
  for (int attempt = 1;; ++attempt) {
    try {
      return work();
    } catch (const Error& e) {
      if (!e.busy() || budget.spent()) throw;
    }
    budget.backoff(attempt);
  }
}

// More than one row where at most one was expected.
struct MultipleRows : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Bytes of a BLOB: its own, or bytes held elsewhere that `keep` keeps alive (a large value
// written from another runtime's buffer is not copied).
struct Blob {
  Blob() = default;
  explicit Blob(std::string b) : bytes(std::move(b)) {}
  static Blob referring(std::string_view b, std::shared_ptr<const void> keep) {
    Blob out;
    out.keep = std::move(keep);
    out.held = b;
    return out;
  }

  std::string bytes;
  std::shared_ptr<const void> keep;
  std::string_view held;

  std::string_view view() const { return keep ? held : std::string_view(bytes); }
  bool operator==(const Blob& o) const { return view() == o.view(); }
};

// One SQLite value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  // Positions are 1-based, as SQLite counts them.
  void bind(int position, const Value& v);
  void bind(std::string_view name, const Value& v);
  void bind_all(const std::vector<Value>& values);
  int parameter_count() const;
  // Whether the statement leaves the database unchanged.
  bool readonly() const;

  // Next row: true while a row is available.
  bool step();
  int column_count() const;
  std::string column_name(int i) const;
  Value column(int i) const;
  Row row() const;
  void reset();

 private:
  friend class Connection;
  // `borrowed`: the values outlive the statement's steps, so SQLite need not copy them.
  void bind(int position, const Value& v, bool borrowed);
  void bind_all(const std::vector<Value>& values, bool borrowed);

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (and creates when missing) a database file, made readable and writable by its
  // owner only (make_private). `uri` opens a SQLite URI (shared in-memory databases).
  explicit Connection(const std::string& path, bool uri = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters or results.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  // Runs one statement with positional parameters; all result rows.
  std::vector<Row> query(std::string_view sql, const std::vector<Value>& params = {});
  // Runs one statement; the number of rows it changed.
  int execute(std::string_view sql, const std::vector<Value>& params = {});

  int64_t last_insert_rowid() const;
  // The most bytes SQLite takes in one text or blob value, or in one row.
  int64_t max_value_bytes() const;
  int changes() const;
  bool in_transaction() const;
  // A write transaction: takes the write lock at once (BEGIN IMMEDIATE), so what it reads
  // stays valid until it commits and it never has to give up a read lock to write.
  void begin();
  void commit();
  void rollback();

  std::vector<std::string> table_names();
  std::vector<std::string> column_names(const std::string& table);

  sqlite3* handle() { return db_; }
  // The file of the main database ("" for an in-memory one).
  std::string filename() const;

 private:
  sqlite3* db_ = nullptr;
  std::chrono::steady_clock::time_point lock_wait_started_{};  // the busy handler's
};

// Begins a transaction; rolled back unless committed before it ends.
class Transaction {
 public:
  explicit Transaction(Connection& c);
  ~Transaction();
  void commit();

 private:
  Connection& c_;
  bool done_ = false;
};

// One database (a file, or a shared in-memory database) with one connection per thread.
class Database {
 public:
  // `path` is a file path, or empty / ":memory:" for an in-memory database that every
  // connection of this object shares.
  explicit Database(std::string path);
  ~Database();
  const std::string& path() const { return path_; }
  bool in_memory() const { return memory_; }
  // The calling thread's connection, opened on its first request.
  std::shared_ptr<Connection> connection();

 private:
  std::shared_ptr<Connection> open() const;
  std::string path_;
  std::string uri_;
  bool memory_ = false;
  uint64_t id_;
  std::shared_ptr<Connection> anchor_;  // keeps an in-memory database alive
};

// Takes every permission but the owner's read and write from a database file and from its
// journal, WAL and shared-memory files where they exist: the database holds the dashboard
// token. Only regular files of this user are changed, through a descriptor opened without
// following a final symbolic link; anything else is left as it is.
void make_private(const std::string& path);

// The folder holding the file `path` ("." for a bare file name).
std::string folder_of(const std::string& path);

// The permission bits of the folder holding `path` when its group or others may write in
// it (they could replace the database or plant a journal), otherwise 0.
unsigned folder_open_to_others(const std::string& path);

// Text of a UTC time as the database keeps it: "YYYY-MM-DD HH:MM:SS.ffffff".
std::string utc_now_text();

}  // namespace ravo::db
