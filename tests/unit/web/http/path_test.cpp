/*
 * Checks the path functions against tables of input and expected output. The first table is a
 * parameterized suite, so each row is a test of its own and feeds both cleanPath and isCleanPath.
 * The second table is looped over inside one test and covers escapePath. The rows share no state,
 * so one can be added without regard to its place.
 */
#include "web/http/path.hpp"

#include <gtest/gtest.h>

namespace web {
namespace {

struct CleanCase {
  const char* in;
  const char* out;
};

class CleanPathTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, MatchesTheCleanForm) {
  const CleanCase& c = GetParam();
  EXPECT_EQ(cleanPath(c.in), c.out) << "input: " << c.in;
  // The no-allocation check must agree with the full cleaning.
  EXPECT_EQ(isCleanPath(c.in), std::string(c.in) == c.out) << "input: " << c.in;
}

// A trailing slash survives the cleaning: "/a/b/../" gives "/a/" while "/a/b/.." gives "/a". A
// ".." at the root is dropped, so "/../../x" gives "/x". Names that merely contain dots, such as
// "..." or "..b", are ordinary segments.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanPathTest,
    ::testing::Values(CleanCase{"", "/"}, CleanCase{"/", "/"}, CleanCase{"devices", "/devices"},
                      CleanCase{"a/b/", "/a/b/"}, CleanCase{"/devices", "/devices"},
                      CleanCase{"/controllers/", "/controllers/"},
                      CleanCase{"//devices", "/devices"}, CleanCase{"///a////b///", "/a/b/"},
                      CleanCase{"/./", "/"}, CleanCase{"/.", "/"}, CleanCase{"/a/.", "/a"},
                      CleanCase{"/a/./", "/a/"}, CleanCase{"/a/./b", "/a/b"}, CleanCase{"/..", "/"},
                      CleanCase{"/../", "/"}, CleanCase{"/../../x", "/x"}, CleanCase{"/a/..", "/"},
                      CleanCase{"/a/../", "/"}, CleanCase{"/a/b/..", "/a"},
                      CleanCase{"/a/b/../", "/a/"},
                      CleanCase{"/services/abc/../def", "/services/def"},
                      CleanCase{"/a/../../b/../c/", "/c/"}, CleanCase{"/a/...", "/a/..."},
                      CleanCase{"/a/..b/.c", "/a/..b/.c"}, CleanCase{"/.hidden", "/.hidden"},
                      CleanCase{"/a//../b", "/b"}, CleanCase{"/services/", "/services/"},
                      CleanCase{"*", "/*"}, CleanCase{"/a b/ü", "/a b/ü"}));

// Escaping goes byte by byte with upper-case hex digits, so the two UTF-8 bytes of "é" become
// "%C3%A9".
TEST(EscapePathTest, KeepsPathCharactersAndEscapesTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/services/def", "/services/def"}, {"/AZaz09-._~", "/AZaz09-._~"},
      {"/$&+,/:;=@", "/$&+,/:;=@"},       {"/a b", "/a%20b"},
      {"/a?b#c", "/a%3Fb%23c"},           {"/100%", "/100%25"},
      {"/données", "/donn%C3%A9es"},      {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/\r\n\x7f", "/%0D%0A%7F"},        {"/!'()*[]", "/%21%27%28%29%2A%5B%5D"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapePath(c.in), c.out) << "input: " << c.in;
}

}  // namespace
}  // namespace web
