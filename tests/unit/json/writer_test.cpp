/*
 * Compares the exact text the JSON writer adds to a string with the text expected. The append
 * functions take the output string first and add to what it already holds, so a test can chain
 * several calls on one string and put its own separators between them.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string written(std::string_view text) {
  // The seven characters of "prefix:" stand in the string before the call, so substr(7) is just
  // what was appended.
  std::string out = "prefix:";
  json::appendString(out, text);
  return out.substr(7);
}

TEST(Writer, StringEscaping) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"plain text / 123 ~\x7f", "\"plain text / 123 ~\x7f\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.text), c.json) << c.json;
}

TEST(Writer, Numbers) {
  std::string out;
  json::appendUint(out, 0);
  out += ',';
  json::appendUint(out, UINT64_MAX);
  out += ',';
  json::appendInt(out, INT64_MIN);
  out += ',';
  json::appendInt(out, -7);
  EXPECT_EQ(out, "0,18446744073709551615,-9223372036854775808,-7");
}

TEST(Writer, KeyAndTime) {
  std::string out;
  // The colon comes from appendKey; the comma further down is the test's.
  json::appendKey(out, "Msg<");
  base::Time t;
  t.sec = 1622523789;
  t.nsec = 500000000;
  t.offset = 9 * 3600;
  t.zone = "JST";
  json::appendTime(out, t);
  out += ',';
  json::appendTime(out, base::Time{});
  EXPECT_EQ(out, R"("Msg\u003c":"2021-06-01T14:03:09.5+09:00","0001-01-01T00:00:00Z")");
}

}  // namespace
