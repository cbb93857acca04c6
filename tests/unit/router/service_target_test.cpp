/*
 * Checks that router::cutServiceTarget splits a raw target after "/services/" into an id and a
 * remainder, decoding nothing.
 */
#include "router/service_target.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* target;
  const char* sid;
  const char* remainder;
};

TEST(ServiceTarget, CutsTheRawTargetByteForByte) {
  // Only a slash ends the id, even behind a "?": "abc?x=/1" becomes "abc?x=" and "/1". Without one
  // the remainder is "/".
  const Case cases[] = {
      {"/services/abc", "abc", "/"},
      {"/services/abc/", "abc", "/"},
      {"/services/abc/x/y?q=1&r=%2F", "abc", "/x/y?q=1&r=%2F"},
      {"/services/abc?x=1", "abc?x=1", "/"},
      {"/services/abc?x=/1", "abc?x=", "/1"},
      {"/services/", "", "/"},
      {"/services//x", "", "/x"},
      {"/services/%C3%A9/a%20b", "%C3%A9", "/a%20b"},
  };
  for (const Case& c : cases) {
    const auto cut = router::cutServiceTarget(c.target);
    EXPECT_EQ(cut.sid, c.sid) << c.target;
    EXPECT_EQ(cut.remainder, c.remainder) << c.target;
  }
}

}  // namespace
