/*
 * Checks the text form and the randomness of base::newUuid. An id must be 36 characters of
 * lowercase hex with dashes at four fixed places, a 4 as version digit and 8, 9, a or b as variant
 * digit; ids must not repeat.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(NewUuid, ShapeVersionAndVariant) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = base::newUuid();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE(isLowerHex(id[k])) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(NewUuid, DistinctOverManyCalls) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(seen.insert(base::newUuid()).second);
}

TEST(NewUuid, RandomBitsVary) {
  // Every one of the 122 random bit positions takes both values across a few
  // hundred draws; a fixed or partly fixed source would not.
  std::string orAll(36, '\0'), andAll(36, '\xff');
  // With a sound source, one given bit keeps the same value through 300 draws with odds of 2 in
  // 2^300, so a failure here is no accident.
  for (int i = 0; i < 300; ++i) {
    const std::string id = base::newUuid();
    for (std::size_t k = 0; k < 36; ++k) {
      const char c = id[k];
      if (c == '-') continue;
      const int v = c <= '9' ? c - '0' : c - 'a' + 10;
      orAll[k] = static_cast<char>(orAll[k] | v);
      andAll[k] = static_cast<char>(andAll[k] & v);
    }
  }
  for (std::size_t k = 0; k < 36; ++k) {
    // Dashes were never folded in, and position 14 is the fixed version digit.
    if (k == 8 || k == 13 || k == 18 || k == 23 || k == 14) continue;
    const int wantOr = k == 19 ? 0xB : 0xF;  // variant digit: 10xx
    EXPECT_EQ(orAll[k] & 0xF, wantOr) << "position " << k;
    EXPECT_EQ(andAll[k] & 0xF, k == 19 ? 0x8 : 0x0) << "position " << k;
  }
}

}  // namespace
