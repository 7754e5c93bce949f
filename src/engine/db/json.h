// JSON text of database columns: a writer with the layout the stored files use (one line,
// ", " and ": " separators, non-ASCII characters escaped, floats in their shortest
// round-trip form) and an event parser, so callers build their own values without a
// document tree in between.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::db {

struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Shortest text that reads back to `v`, formatted as Python's repr(float): "1.5", "1e+16",
// "1e-05", "100.0", "-0.0". Finite values only.
std::string repr_double(double v);

// Appends a JSON string literal: quotes, the usual escapes, every character outside
// printable ASCII as a lower-case \uXXXX escape (surrogate pairs above U+FFFF). The input
// is UTF-8; encoded surrogates (as Python's "surrogatepass" writes them) are escaped as such.
void append_json_string(std::string& out, std::string_view utf8);

class JsonWriter {
 public:
  void null();
  void boolean(bool b);
  void integer(int64_t v);
  void unsigned_integer(uint64_t v);
  // A decimal integer text (for integers wider than 64 bits).
  void integer_text(std::string_view digits);
  // Refuses NaN and infinities (JsonError).
  void number(double v);
  void string(std::string_view utf8);
  void begin_array();
  void end_array();
  void begin_object();
  void key(std::string_view utf8);
  void end_object();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  // One entry per open container: whether an item was written; for objects, whether the
  // next value follows a key.
  struct Level {
    bool object;
    bool any = false;
    bool after_key = false;
  };
  std::vector<Level> levels_;
};

// Receives the parts of a JSON text in order. Objects keep their key order.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void integer(int64_t v) = 0;
  virtual void unsigned_integer(uint64_t v) = 0;
  virtual void number(double v) = 0;
  virtual void string(const std::string& s) = 0;
  virtual void begin_object() = 0;
  virtual void key(const std::string& k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
};

// Parses standard JSON text; throws JsonError at the first fault. Integers too wide for 64
// bits are refused too, so callers can read them exactly by other means.
void parse_json(std::string_view text, JsonHandler& handler);

}  // namespace ravo::db
