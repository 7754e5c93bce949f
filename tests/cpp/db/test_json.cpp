/*
 * Pins down the JSON text the engine writes and the events its parser reports. Numbers and strings
 * are checked first on their own, then through the writer, which places commas and blanks itself
 * as calls nest. Parsing is checked the other way round: a handler records each callback as a
 * tagged string, so one vector comparison covers order, kind and value.
 */
#include "engine/db/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace ravo::db;

TEST(DbJson, ReprDoubleMatchesPythonRepr) {
  struct Case {
    double v;
    const char* text;
  };
  // The notation switches with magnitude: 1e15 is still written out while 1e16 takes an exponent,
  // and 0.0001 is plain while 0.00001 becomes 1e-05. Exponents have at least two digits, and
  // negative zero keeps its sign.
  const Case cases[] = {
      {1.5, "1.5"},           {0.0, "0.0"},         {-0.0, "-0.0"},
      {100.0, "100.0"},       {0.1, "0.1"},         {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},    {1e15, "1000000000000000.0"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"},     {1.25e-7, "1.25e-07"}, {-2.5, "-2.5"},
      {123456.789, "123456.789"}, {1.0 / 3, "0.3333333333333333"}, {1e300, "1e+300"},
      {5e-324, "5e-324"},     {2.0 / 3 * 1e22, "6.666666666666666e+21"},
  };
  for (auto& c : cases) EXPECT_EQ(repr_double(c.v), c.text) << c.text;
  EXPECT_THROW(repr_double(std::nan("")), JsonError);
  EXPECT_THROW(repr_double(std::numeric_limits<double>::infinity()), JsonError);
}

TEST(DbJson, StringEscapesLikeAsciiOnlyJson) {
  std::string out;
  append_json_string(out, "a\"b\\c\n\t\x01\x7f");
  EXPECT_EQ(out, R"("a\"b\\c\n\t\u0001\u007f")");
  out.clear();
  // Code points above U+FFFF need two escapes: U+1F600 less 0x10000 is 0xF600, whose upper ten
  // bits 0x3D give d83d and lower ten bits 0x200 give de00.
  append_json_string(out, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");  // é € 😀
  EXPECT_EQ(out, R"("caf\u00e9 \u20ac \ud83d\ude00")");
  out.clear();
  append_json_string(out, "\xed\xa0\x80");  // a lone surrogate, as surrogatepass encodes it
  EXPECT_EQ(out, R"("\ud800")");
}

TEST(DbJson, WriterLayoutIsOneLineWithBlanks) {
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.number(1.5);
  w.string("nan");
  w.begin_array();
  w.integer(2);
  w.string("inf");
  w.end_array();
  w.end_array();
  w.key("b");
  w.begin_object();
  w.end_object();
  w.key("c");
  w.null();
  w.key("d");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a": [1.5, "nan", [2, "inf"]], "b": {}, "c": null, "d": false})");
  JsonWriter bad;
  EXPECT_THROW(bad.number(std::numeric_limits<double>::infinity()), JsonError);
}

namespace {
// Rebuilds a compact text from the parse events, to check order and kinds.
struct Echo : JsonHandler {
  // The leading letter keeps kinds apart: integer 2 is recorded as "i2", the double as "f2.0" and
  // the string as "s2".
  std::vector<std::string> parts;
  void null() override { parts.push_back("null"); }
  void boolean(bool b) override { parts.push_back(b ? "true" : "false"); }
  void integer(int64_t v) override { parts.push_back("i" + std::to_string(v)); }
  void unsigned_integer(uint64_t v) override { parts.push_back("u" + std::to_string(v)); }
  void number(double v) override { parts.push_back("f" + repr_double(v)); }
  void string(const std::string& s) override { parts.push_back("s" + s); }
  void begin_object() override { parts.push_back("{"); }
  void key(const std::string& k) override { parts.push_back("k" + k); }
  void end_object() override { parts.push_back("}"); }
  void begin_array() override { parts.push_back("["); }
  void end_array() override { parts.push_back("]"); }
};
}  // namespace

TEST(DbJson, ParserKeepsKeyOrderAndKinds) {
  Echo e;
  // The last number is 2^64 - 1, too large for int64_t, so it must arrive through the unsigned
  // callback; -1 goes through the signed one.
  parse_json(R"({"z": -1, "a": [2.5, "x\u00e9", null, true], "m": 18446744073709551615})", e);
  std::vector<std::string> want = {"{", "kz", "i-1", "ka", "[", "f2.5", "sx\xc3\xa9", "null", "true", "]",
                                   "km", "u18446744073709551615", "}"};
  EXPECT_EQ(e.parts, want);
  Echo bad;
  EXPECT_THROW(parse_json("{\"a\": NaN}", bad), JsonError);
  EXPECT_THROW(parse_json("[1, 2", bad), JsonError);
  // Wider than 64 bits: refused rather than rounded to a double.
  EXPECT_THROW(parse_json("[18446744073709551616]", bad), JsonError);
  EXPECT_THROW(parse_json("-9223372036854775809", bad), JsonError);
  Echo wide_float;
  // The 64-bit limit concerns integers. An exponent makes the number a double, so 1e30 is
  // accepted.
  parse_json("[1e30, 1.5E3]", wide_float);
  EXPECT_EQ(wide_float.parts, (std::vector<std::string>{"[", "f1e+30", "f1500.0", "]"}));
}
