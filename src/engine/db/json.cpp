/*
 * Writes JSON text piece by piece and turns JSON text back into events. JsonWriter keeps a stack
 * of open arrays and objects, from which each call works out its separator and whether it is
 * allowed at that point; inside an object, every value must follow a key. Doubles are formatted by
 * repr_double, and strings and keys by append_json_string, which escapes everything outside ASCII.
 * In the other direction, parse_json drives the nlohmann SAX parser, and the Sax adapter forwards
 * its events to a JsonHandler.
 */
#include "engine/db/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace ravo::db {

// Takes the shortest digits that read back as the same double and lays them out as Python's repr
// does. The result always has a point or an exponent, so 3.0 stays distinct from the integer 3.
std::string repr_double(double v) {
  if (!std::isfinite(v)) throw JsonError("Out of range float values are not JSON compliant");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view es = s.substr(e + 1);
  // std::from_chars does not accept a leading plus sign.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  // decpt is the position of the decimal point within digits: 123.45 arrives as 1.2345e+02, which
  // gives digits 12345 and decpt 3.
  int decpt = exp10 + 1;
  int n = static_cast<int>(digits.size());
  // Fixed notation covers magnitudes from 1e-4 up to but not including 1e16; outside that range
  // the output looks like 1e-05 or 1e+16.
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    int x = decpt - 1;
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", x < 0 ? '-' : '+', x < 0 ? -x : x);
    out += eb;
  } else if (decpt <= 0) {
    out += "0.";
    // For 0.001 the only digit is 1 and decpt is -2, so two zeros go between the point and the
    // digit.
    out.append(static_cast<size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= n) {
    out += digits;
    // For 1200.0 the digits are 12 and decpt is 4, so two zeros are added before the ".0".
    out.append(static_cast<size_t>(decpt - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<size_t>(decpt), std::string::npos);
  }
  return out;
}

namespace {

void append_u(std::string& out, unsigned cp) {
  char b[8];
  std::snprintf(b, sizeof b, "\\u%04x", cp);
  out += b;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7f) append_u(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Multi-byte sequence; an invalid lead or short tail escapes the byte alone.
    int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    unsigned cp = len == 4 ? c & 0x07u : len == 3 ? c & 0x0fu : c & 0x1fu;
    bool ok = len > 1 && i + static_cast<size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((t & 0xc0) != 0x80) ok = false;
      else cp = (cp << 6) | (t & 0x3fu);
    }
    if (!ok) {
      append_u(out, c);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u(out, 0xd800 + (cp >> 10));
      append_u(out, 0xdc00 + (cp & 0x3ff));
    } else {
      append_u(out, cp);
    }
    i += static_cast<size_t>(len);
  }
  out += '"';
}

// ---------------------------------------------------------------- JsonWriter

void JsonWriter::separate() {
  // Nothing is tracked outside containers, so consecutive top-level values are written with no
  // separator between them.
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (l.object) {
    // The comma of an object entry was already written by key(), so the value only uses up the
    // pending key.
    if (l.after_key) {
      l.after_key = false;
      return;
    }
    throw JsonError("object value without a key");
  }
  if (l.any) out_ += ", ";
  l.any = true;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}
void JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}
void JsonWriter::integer(int64_t v) {
  separate();
  out_ += std::to_string(v);
}
void JsonWriter::unsigned_integer(uint64_t v) {
  separate();
  out_ += std::to_string(v);
}
void JsonWriter::integer_text(std::string_view digits) {
  separate();
  // The text is copied verbatim, so the caller must pass a valid JSON integer.
  out_ += digits;
}
void JsonWriter::number(double v) {
  // repr_double makes the same check, but only after separate() would have written a comma or used
  // up the key; throwing here leaves the writer unchanged.
  if (!std::isfinite(v)) throw JsonError("Out of range float values are not JSON compliant");
  separate();
  out_ += repr_double(v);
}
void JsonWriter::string(std::string_view s) {
  separate();
  append_json_string(out_, s);
}
void JsonWriter::begin_array() {
  // Must run before the push, so that the comma or key belongs to the enclosing level and not to
  // the new one.
  separate();
  out_ += '[';
  levels_.push_back({false});
}
void JsonWriter::end_array() {
  if (levels_.empty() || levels_.back().object) throw JsonError("no array to end");
  levels_.pop_back();
  out_ += ']';
}
void JsonWriter::begin_object() {
  separate();
  out_ += '{';
  levels_.push_back({true});
}
void JsonWriter::key(std::string_view k) {
  // A second key before the first one's value is also refused.
  if (levels_.empty() || !levels_.back().object || levels_.back().after_key) throw JsonError("key outside an object");
  Level& l = levels_.back();
  if (l.any) out_ += ", ";
  l.any = true;
  append_json_string(out_, k);
  out_ += ": ";
  l.after_key = true;
}
void JsonWriter::end_object() {
  if (levels_.empty() || !levels_.back().object) throw JsonError("no object to end");
  levels_.pop_back();
  out_ += '}';
}

// ---------------------------------------------------------------- parsing

namespace {

using json = nlohmann::json;

// Each callback returns true to keep the parser going, so a handler can stop parsing only by
// throwing. The adapter holds a reference, and the handler must outlive it.
struct Sax : nlohmann::json_sax<json> {
  explicit Sax(JsonHandler& h) : h(h) {}
  JsonHandler& h;
  bool null() override { return h.null(), true; }
  bool boolean(bool b) override { return h.boolean(b), true; }
  bool number_integer(number_integer_t v) override { return h.integer(v), true; }
  bool number_unsigned(number_unsigned_t v) override { return h.unsigned_integer(v), true; }
  // The parser falls back to this callback for integers beyond 64 bits: 18446744073709551616
  // arrives with its original text, which has no point or exponent.
  bool number_float(number_float_t v, const string_t& text) override {
    // An integer literal too wide for 64 bits would lose its digits as a double.
    if (text.find_first_of(".eE") == string_t::npos) throw JsonError("integer wider than 64 bits");
    return h.number(v), true;
  }
  bool string(string_t& s) override { return h.string(s), true; }
  bool binary(binary_t&) override { throw JsonError("binary values are not JSON"); }
  bool start_object(std::size_t) override { return h.begin_object(), true; }
  bool key(string_t& k) override { return h.key(k), true; }
  bool end_object() override { return h.end_object(), true; }
  bool start_array(std::size_t) override { return h.begin_array(), true; }
  bool end_array() override { return h.end_array(), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    throw JsonError(ex.what());
  }
};

}  // namespace

void parse_json(std::string_view text, JsonHandler& handler) {
  Sax sax(handler);
  // The returned bool carries no extra information, because parse_error throws instead of
  // returning false. Events before a syntax error have already reached the handler by then.
  json::sax_parse(text.begin(), text.end(), &sax);
}

}  // namespace ravo::db
