/*
 * Runs the web::wire helpers and web::Headers on fixed inputs, with no socket or server involved.
 * The parsing checks follow what a request needs: a target is split into path and query, a path is
 * percent-decoded, and a comma list is searched for a token. The others cover what a response
 * needs: dates, reason phrases and header lines. The tables hold one case per row, and a failure
 * prints the input that caused it.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/http.hpp"
#include "web/server_wire.hpp"

namespace {

using web::wire::Target;

// For a rejected target only ok is compared, so the path, query and hasQuery of such a row are
// fillers.
struct TargetCase {
  std::string target;
  std::string method;
  bool ok;
  std::string path;
  std::string query;
  // Tells "/a?" from "/a": both leave query empty, but only the first has a question mark.
  bool hasQuery;
};

TEST(ServerWire, SplitsTargets) {
  const TargetCase cases[] = {
      {"/", "GET", true, "/", "", false},
      {"/a/b?x=1&y", "GET", true, "/a/b", "x=1&y", true},
      {"/a?", "GET", true, "/a", "", true},
      {"/a?b?c", "GET", true, "/a", "b?c", true},
      {"//devices", "POST", true, "//devices", "", false},
      {"http://example.com/p/q?z=9", "GET", true, "/p/q", "z=9", true},
      {"http://example.com", "GET", true, "", "", false},
      {"http://example.com?k", "GET", true, "", "k", true},
      {"*", "OPTIONS", true, "*", "", false},
      {"example.com:443", "CONNECT", true, "", "", false},
      {"example.com:443", "GET", false, "", "", false},
      {"relative/path", "GET", false, "", "", false},
      {"", "GET", false, "", "", false},
  };
  for (const auto& c : cases) {
    Target t;
    EXPECT_EQ(web::wire::splitTarget(c.target, c.method, t), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
    EXPECT_EQ(t.hasQuery, c.hasQuery) << c.target;
  }
}

TEST(ServerWire, DecodesPaths) {
  const struct {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"/plain", true, "/plain"}, {"/a%20b", true, "/a b"},
      {"/%2F%2f", true, "///"},   {"/%e2%82%AC", true, "/\xe2\x82\xac"},
      {"/a+b", true, "/a+b"},     {"/%0d%0a", true, "/\r\n"},
      {"/%", false, ""},          {"/%4", false, ""},
      {"/%zz", false, ""},        {"/%g0", false, ""},
      {"/ok%41%", false, ""},
  };
  for (const auto& c : cases) {
    // The old content shows that decodePath replaces the string: appending would give
    // "stale/plain" for the first row. After a failure the content is left unchecked.
    std::string out = "stale";
    EXPECT_EQ(web::wire::decodePath(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(ServerWire, FindsTokensIgnoringCase) {
  EXPECT_TRUE(web::wire::hasToken("100-continue", "100-continue"));
  EXPECT_TRUE(web::wire::hasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(web::wire::hasToken(" \tUPGRADE\t ", "upgrade"));
  EXPECT_FALSE(web::wire::hasToken("closed", "close"));
  EXPECT_FALSE(web::wire::hasToken("", "close"));
  EXPECT_FALSE(web::wire::hasToken("a,,b", "close"));
}

TEST(ServerWire, FormatsHttpDates) {
  EXPECT_EQ(web::wire::formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(web::wire::formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(web::wire::formatHttpDate(1709210096), "Thu, 29 Feb 2024 12:34:56 GMT");
  EXPECT_EQ(web::wire::currentHttpDate().size(), 29u);
  EXPECT_EQ(web::wire::currentHttpDate().substr(25), " GMT");
}

TEST(ServerWire, ReasonPhrases) {
  EXPECT_EQ(web::wire::reasonPhrase(200), "OK");
  EXPECT_EQ(web::wire::reasonPhrase(301), "Moved Permanently");
  EXPECT_EQ(web::wire::reasonPhrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(web::wire::reasonPhrase(505), "HTTP Version Not Supported");
  EXPECT_EQ(web::wire::reasonPhrase(599), "");
}

// The calls append to one string, so a single comparison shows both what is written and what is
// dropped. CR and LF turn into one space each, which gives the two spaces after "one". A name that
// is empty or holds a space or colon adds nothing, while an empty value still makes a line.
TEST(ServerWire, FieldsCannotSmuggleLines) {
  std::string out;
  web::wire::appendField(out, "X-A", "one\r\nInjected: yes");
  web::wire::appendField(out, "Bad Name", "v");
  web::wire::appendField(out, "Bad:Name", "v");
  web::wire::appendField(out, "", "v");
  web::wire::appendField(out, "X-B", "");
  EXPECT_EQ(out, "X-A: one  Injected: yes\r\nX-B: \r\n");
}

TEST(Headers, SetAddEraseIgnoringCase) {
  web::Headers h;
  h.add("X-One", "1");
  h.add("Other", "o");
  h.add("x-one", "2");
  EXPECT_TRUE(h.has("X-ONE"));
  EXPECT_EQ(h.get("x-One"), "1");
  // Two entries match here, so set overwrites the first and removes the second: three fields
  // become two.
  h.set("X-ONE", "3");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].first, "X-One");  // keeps its place and spelling
  EXPECT_EQ(h.fields()[0].second, "3");
  EXPECT_EQ(h.fields()[1].first, "Other");
  h.set("New", "n");
  EXPECT_EQ(h.fields().back().first, "New");
  h.erase("other");
  EXPECT_FALSE(h.has("Other"));
  EXPECT_EQ(h.get("Other"), "");
  EXPECT_EQ(h.fields().size(), 2u);
}

}  // namespace
