/*
 * Checks that json::ValueFramer finds where the first JSON value of a stream ends, however the
 * stream is cut into chunks. One table of streams goes through run whole, byte by byte and cut in
 * two, and must give the same length each time. The last test ties the framer to the decoder: the
 * framed bytes alone must decode like the full stream.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"

namespace {

struct Frame {
  std::string stream;
  std::size_t length;  // bytes the reader needs
  bool done;           // known to be complete (or never) before the stream ends
};

// Feeds `chunks` in order as a body arriving in pieces; stops once done.
std::pair<std::size_t, bool> run(const std::vector<std::string>& chunks) {
  json::ValueFramer f;
  std::size_t total = 0;
  for (const std::string& c : chunks) {
    const std::size_t n = f.feed(c);
    EXPECT_LE(n, c.size());
    total += n;
    if (f.done()) {
      // Once done, the framer takes nothing more, so what follows the value stays with the caller.
      EXPECT_EQ(f.feed("more"), 0u);
      return {total, true};
    }
    // Untaken bytes are not fed again, so a framer that still wants input must have taken the
    // whole chunk.
    EXPECT_EQ(n, c.size()) << "stopped short without being done";
  }
  return {total, false};
}

// A number ends only at a byte that cannot continue it: "12 " is done after 2 bytes, while "12"
// stays open because another digit might come. A byte that breaks the syntax is counted, as the x
// in {"a" x, which makes 6.
const Frame kFrames[] = {
    {R"({"a":1} rest)", 7, true},
    {R"( [1,[2,{"x":"]}\""}]]xyz)", 21, true},
    {R"("str"tail)", 5, true},
    {"true false", 4, true},
    {"null", 4, true},
    {"12 ", 2, true},
    {"-1.5e+3,", 7, true},
    {"0x", 1, true},
    {"12", 2, false},
    {"   ", 3, false},
    {R"({"a":)", 5, false},
    {R"({"a" x garbage)", 6, true},
    {"  \xc3\xa9 more", 4, true},
    {"\xe2\x82\xac!", 3, true},
    {"\xc3x", 1, true},
    {"\xc3", 1, false},
    {std::string(10001, '[') + "]]", 10001, true},
};

TEST(ValueFramer, WholeStreamInOneChunk) {
  for (const Frame& fr : kFrames) {
    const auto [n, done] = run({fr.stream});
    EXPECT_EQ(n, fr.length) << fr.stream.substr(0, 40);
    EXPECT_EQ(done, fr.done) << fr.stream.substr(0, 40);
  }
}

TEST(ValueFramer, ByteByByte) {
  for (const Frame& fr : kFrames) {
    std::vector<std::string> bytes;
    for (char c : fr.stream) bytes.emplace_back(1, c);
    const auto [n, done] = run(bytes);
    EXPECT_EQ(n, fr.length) << fr.stream.substr(0, 40);
    EXPECT_EQ(done, fr.done) << fr.stream.substr(0, 40);
  }
}

TEST(ValueFramer, EverySplitIntoTwoChunks) {
  for (const Frame& fr : kFrames) {
    // The deep stream would be fed again for over 10000 cuts.
    if (fr.stream.size() > 100) continue;
    for (std::size_t cut = 0; cut <= fr.stream.size(); ++cut) {
      const auto [n, done] = run({fr.stream.substr(0, cut), fr.stream.substr(cut)});
      EXPECT_EQ(n, fr.length) << fr.stream << " cut at " << cut;
      EXPECT_EQ(done, fr.done) << fr.stream << " cut at " << cut;
    }
  }
}

TEST(ValueFramer, FramedBytesReadAsTheWholeStreamWould) {
  for (const Frame& fr : kFrames) {
    std::vector<std::string> bytes;
    for (char c : fr.stream) bytes.emplace_back(1, c);
    const std::size_t n = run(bytes).first;
    json::StringMap a, b;
    const base::Error whole = json::decodeStringMap(fr.stream, a);
    const base::Error framed = json::decodeStringMap(fr.stream.substr(0, n), b);
    EXPECT_EQ(whole.text(), framed.text()) << fr.stream.substr(0, 40);
    EXPECT_EQ(a, b);
  }
}

}  // namespace
