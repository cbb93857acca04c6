/*
 * Checks the text-level helpers of the HTTP server, from splitting request targets to formatting
 * dates and fields, and the Headers container. Most tests loop over a local table and print the
 * input on a mismatch, so a new case is usually just a new row. The scanner test is the most
 * involved: it feeds one request head whole and then cut at each possible position, and expects
 * the same edits each time. The Headers tests depend on the order of their calls, because later
 * steps reuse what earlier ones left behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/http/message.hpp"
#include "web/http/wire.hpp"

namespace {

using web::wire::Target;

struct TargetCase {
  std::string target;
  std::string method;
  bool ok;
  std::string path;
  std::string query;
  // Tells "/a?" from "/a": both have an empty query, but only the first has a question mark.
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
    // After a refusal the contents of the target are left unchecked, so callers should not rely on
    // them.
    if (!c.ok) continue;
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
    EXPECT_EQ(t.hasQuery, c.hasQuery) << c.target;
  }
}

TEST(ServerWire, DecodesPaths) {
  // A plus sign stays a plus, as form decoding does not apply to paths. Escaped slashes and line
  // breaks are decoded like other bytes, so a decoded path can hold CR and LF. The last row fails
  // only at its end, after a valid escape has already been decoded.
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
    // The old text shows whether the result replaces the string or is appended to it: appending
    // would give "stale/plain" for the first row.
    std::string out = "stale";
    EXPECT_EQ(web::wire::decodePath(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(ServerWire, FindsTokensIgnoringCase) {
  // A token has to match a whole list member once blanks are trimmed, so "closed" does not contain
  // "close".
  EXPECT_TRUE(web::wire::hasToken("100-continue", "100-continue"));
  EXPECT_TRUE(web::wire::hasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(web::wire::hasToken(" \tUPGRADE\t ", "upgrade"));
  EXPECT_FALSE(web::wire::hasToken("closed", "close"));
  EXPECT_FALSE(web::wire::hasToken("", "close"));
  EXPECT_FALSE(web::wire::hasToken("a,,b", "close"));
}

TEST(ServerWire, TellsTokenLists) {
  // Empty members are allowed, and so is an empty value. Two words parted only by a blank are not
  // a list, and neither is one with a character that tokens exclude, such as a semicolon, a quote,
  // a control byte or a high byte.
  const struct {
    std::string value;
    bool list;
  } cases[] = {
      {"", true},
      {"close", true},
      {" keep-alive, Upgrade\t", true},
      {",, a ,,b,", true},
      {"keep-alive,\r\n Upgrade\r\n", true},  // a folded line, as on the wire
      {"Upgrade;x", false},
      {"a b", false},
      {"Upgrade\r\n ;x", false},
      {"\"quoted\"", false},
      {"caf\xc3\xa9", false},
      {"a,\x01", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::wire::isTokenList(c.value), c.list) << c.value;
  }
}

TEST(ServerWire, ReadsConnectionOptionsLeniently) {
  // The two options are read with different strictness. Text after "close" in the same member
  // still asks for closing, while "keep-alive;x" does not ask for keeping the connection. Matching
  // "close" still needs the end of the word, so "closed" does not count, nor does ";close", where
  // junk comes first.
  const struct {
    std::string value;
    bool close;
    bool keepAlive;
  } cases[] = {
      {"close", true, false},
      {"Keep-Alive", false, true},
      {" keep-alive , CLOSE ", true, true},
      {"close;x", true, false},  // junk after the token leaves it readable
      {"x;y, close", true, false},
      {"closed, ;close", false, false},
      {"keep-alive;x", false, false},  // but keeps nothing alive
      {"keep-alive x", false, false},
      {"Upgraded;x", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    web::wire::ConnectionOptions options;
    web::wire::readConnectionOptions(c.value, options);
    EXPECT_EQ(options.close, c.close) << c.value;
    EXPECT_EQ(options.keepAlive, c.keepAlive) << c.value;
  }
  // Options add up over several calls, as with a repeated header field: the second call must not
  // reset what the first one found.
  web::wire::ConnectionOptions both;
  web::wire::readConnectionOptions("close", both);
  web::wire::readConnectionOptions("keep-alive", both);
  EXPECT_TRUE(both.close && both.keepAlive);
}

// Where the parser may have stopped when it had the first `available` bytes:
// it takes a field only with the byte after it, so at the latest at the start
// of the field that holds the last byte (folded lines belong to their field).
std::size_t fieldStart(const std::string& head, std::size_t available) {
  // Keeps available - 2 below from wrapping around.
  if (available < 2) return 0;
  // The search leaves out the last available byte, since a newline there does not yet show what
  // follows it. For "A: b\r\nC: d", 6 bytes end in the newline and give start 0; with 7 bytes the
  // C is there and the start is 6.
  std::size_t start = head.rfind('\n', available - 2);
  start = start == std::string::npos ? 0 : start + 1;
  while (start > 0 && (head[start] == ' ' || head[start] == '\t')) {
    // The newline that ends the previous line is at start - 1, so the search begins one byte
    // earlier to find the line before it. This repeats until a line does not begin with a blank.
    const std::size_t before = head.rfind('\n', start - 2);
    start = before == std::string::npos ? 0 : before + 1;
  }
  return start;
}

TEST(ServerWire, ScannerRenamesConnectionFieldsThatAreNoTokenLists) {
  // The target itself contains "Connection:;x", which must survive: only names at the start of a
  // field line may be renamed.
  const std::string line = "GET /Connection:;x HTTP/1.1\r\n";
  const struct {
    std::string fields;  // after the request line
    std::string expected;
    bool complete;
  } cases[] = {
      {"Host: a\r\nConnection: Upgrade;x\r\n\r\n", "Host: a\r\n~onnection: Upgrade;x\r\n\r\n",
       true},
      {"Connection: keep-alive, Upgrade\r\n\r\n", "Connection: keep-alive, Upgrade\r\n\r\n", true},
      {"connection: close;x\r\nProxy-Connection: a b\r\nProxy-connection: a\r\n\r\n",
       "~onnection: close;x\r\n~roxy-Connection: a b\r\nProxy-connection: a\r\n\r\n", true},
      {"Connection: keep-alive,\r\n Upgrade\r\n\r\n", "Connection: keep-alive,\r\n Upgrade\r\n\r\n",
       true},
      {"Connection: Upgrade\r\n\t;x\r\nX: y\r\n\r\n", "~onnection: Upgrade\r\n\t;x\r\nX: y\r\n\r\n",
       true},
      {"Connection:\r\n\r\n", "Connection:\r\n\r\n", true},
      {"Connection: \xff\r\n\r\n", "~onnection: \xff\r\n\r\n", true},
      // Other names, however close, are the parser's business.
      {"X-Connection: a;b\r\nConnections: a;b\r\nConnection : a;b\r\n\r\n",
       "X-Connection: a;b\r\nConnections: a;b\r\nConnection : a;b\r\n\r\n", true},
      // Nothing after the end of the head is touched.
      {"\r\nConnection: a;b\r\n\r\n", "\r\nConnection: a;b\r\n\r\n", true},
      // A field is judged once the byte after it is there.
      {"Connection: a;b\r\nConnection: c;d\r\n", "~onnection: a;b\r\nConnection: c;d\r\n", false},
  };
  for (const auto& c : cases) {
    const std::string head = line + c.fields;
    const std::string expected = line + c.expected;
    std::vector<std::size_t> offsets;
    // The expected offsets come from the expected text: each tilde at the start of a line that the
    // input does not have there. The request line is 29 bytes and "Host: a\r\n" is 9, so the first
    // row yields offset 38. Comparing by index works because renaming replaces one byte and keeps
    // the length.
    for (std::size_t i = 1; i < expected.size(); ++i) {
      if (expected[i] == '~' && expected[i - 1] == '\n' && head[i] != '~') offsets.push_back(i);
    }
    // Whole, and in two pieces with the parser moved on between them.
    for (std::size_t split = head.size(); split > 0; --split) {
      // The scanner writes into the buffer, so each split needs a fresh copy.
      std::string bytes = head;
      web::wire::HeadScanner scanner;
      scanner.scan(bytes.data(), split, 0);
      if (split < head.size()) {
        // The second scan begins at the start of an unfinished field, not at the split. Passing
        // base as the third argument keeps the reported offsets relative to the whole head and not
        // to the second piece.
        const std::size_t base = fieldStart(bytes, split);
        scanner.scan(bytes.data() + base, bytes.size() - base, base);
      }
      EXPECT_EQ(bytes, expected) << c.fields << " split at " << split;
      EXPECT_EQ(scanner.complete(), c.complete) << c.fields << " split at " << split;
      // Stops here on a mismatch, since the loop below indexes renamed() by the expected count.
      ASSERT_EQ(scanner.renamed().size(), offsets.size()) << c.fields << " split at " << split;
      for (std::size_t i = 0; i < offsets.size(); ++i) {
        EXPECT_EQ(scanner.renamed()[i].offset, offsets[i]) << c.fields;
        // The byte that the tilde replaced is kept, which is enough to restore the original name.
        EXPECT_EQ(scanner.renamed()[i].first, head[offsets[i]]) << c.fields;
      }
    }
  }
}

TEST(ServerWire, FormatsHttpDates) {
  EXPECT_EQ(web::wire::formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(web::wire::formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(web::wire::formatHttpDate(1709210096), "Thu, 29 Feb 2024 12:34:56 GMT");
  // The current time cannot be compared with a constant, so only the fixed shape is checked: 29
  // characters, the last four being " GMT".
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

TEST(ServerWire, FieldsCannotSmuggleLines) {
  std::string out;
  // CR and LF each become one space, hence the two spaces in the result. A field with an invalid
  // or empty name is dropped whole, while an empty value is kept.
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
  // Replaces the first match and removes the later one, so three fields become two.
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

// A slot keeps its text from answer to answer; its shape must follow what
// is in it now, whatever was there before (same text, other text, erased).
TEST(Headers, ShapesFollowTheTextThroughReusedSlots) {
  using Kind = web::Headers::Kind;
  struct Want {
    std::string name, value;
    Kind kind;
    // The token flag says whether the name is a valid field name, and clean whether the value is
    // free of CR and LF. They are independent: "Bad Name" has a clean value but no valid name.
    bool token, clean;
  };
  const auto check = [](const web::Headers& h, const std::vector<Want>& want) {
    const auto fields = h.fields();
    const auto shapes = h.shapes();
    ASSERT_EQ(fields.size(), want.size());
    ASSERT_EQ(shapes.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_EQ(fields[i].first, want[i].name);
      EXPECT_EQ(fields[i].second, want[i].value);
      EXPECT_EQ(shapes[i].kind, want[i].kind);
      EXPECT_EQ(shapes[i].token, want[i].token);
      EXPECT_EQ(shapes[i].clean, want[i].clean);
    }
  };
  web::Headers h;
  h.set("Content-Length", "12");
  h.set("X-A", "a\r\nb");
  h.set("Bad Name", "v");
  check(h, {{"Content-Length", "12", Kind::contentLength, true, true},
            {"X-A", "a\r\nb", Kind::other, true, false},
            {"Bad Name", "v", Kind::other, false, true}});
  // Empties the visible list; the calls that follow refill it from the first slot on.
  h.clear();
  EXPECT_TRUE(h.fields().empty());
  // The same names again, other values; then other names in the old slots.
  h.set("content-length", "7");
  h.set("X-A", "clean");
  h.set("Date", "d\n");
  h.add("Transfer-Encoding", "chunked");
  check(h, {{"content-length", "7", Kind::contentLength, true, true},
            {"X-A", "clean", Kind::other, true, true},
            {"Date", "d\n", Kind::date, true, false},
            {"Transfer-Encoding", "chunked", Kind::transferEncoding, true, true}});
  // Erasing moves the later fields down with their shapes.
  h.erase("x-a");
  h.set("Connection", "close");
  h.set("Content-Type", "text/plain");
  check(h, {{"content-length", "7", Kind::contentLength, true, true},
            {"Date", "d\n", Kind::date, true, false},
            {"Transfer-Encoding", "chunked", Kind::transferEncoding, true, true},
            {"Connection", "close", Kind::connection, true, true},
            {"Content-Type", "text/plain", Kind::contentType, true, true}});
  h.clear();
  h.add("", "");
  h.add("X-Long", std::string(10000, 'x'));
  h.add(std::string(10000, 'y'), "v");
  h.clear();
  // Each slot now gets text that differs sharply from before: the first gains a name, the second
  // shrinks from 10000 characters to a single CR, and the third swaps a long valid name for an
  // empty one. A flag or kind left over from the previous fill would show here.
  h.add("Date", "");
  h.add("X-Long", "\r");
  h.add("", "v");
  check(h, {{"Date", "", Kind::date, true, true},
            {"X-Long", "\r", Kind::other, true, false},
            {"", "v", Kind::other, false, true}});
}

}  // namespace
