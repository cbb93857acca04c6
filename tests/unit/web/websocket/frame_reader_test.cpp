/*
 * Feeds hand-built client frames to FrameReader and compares the events it reports. Small helpers
 * build the bytes; eventsOf cuts them into pieces, calls next until it has nothing more to report,
 * and collects the events. The table runs each input whole and in small steps, because the result
 * must not depend on how the bytes arrive. The remaining tests look at how much input next takes,
 * around an event and after a breach, and at the accepted close codes.
 */
#include "web/websocket/frame_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using web::ws::FrameReader;
using Kind = web::ws::ReadEvent::Kind;

// Four different bytes, none zero, so that a payload unmasked with the wrong byte, or not at all,
// comes out changed.
constexpr char kMask[4] = {'\x12', '\x34', '\x56', '\x78'};

// A client frame: masked unless told otherwise, the shortest length form
// unless `lengthBits` asks for another.
std::string frame(std::uint8_t first, std::string_view payload, bool masked = true,
                  int lengthBits = 0) {
  // first holds the top bits and the opcode: 0x81 is a final text frame, 0x01 a text frame with
  // more to follow, 0x80 the final continuation, 0x89 a ping.
  std::string out(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  const char maskBit = masked ? '\x80' : '\0';
  // 125 bytes still fit the 7-bit form, 126 to 65535 take 16 bits, more take 64. The values 126
  // and 127 in the 7-bit field are markers for the longer forms.
  if (lengthBits == 0) lengthBits = n <= 125 ? 7 : n <= 0xFFFF ? 16 : 64;
  if (lengthBits == 7) {
    out += static_cast<char>(maskBit | static_cast<char>(n));
  } else if (lengthBits == 16) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  if (masked) out.append(kMask, 4);
  for (std::size_t i = 0; i < n; ++i) {
    // The mask index starts at 0 for each frame, so a reader has to restart it too.
    out += static_cast<char>(payload[i] ^ (masked ? kMask[i % 4] : 0));
  }
  return out;
}

// A header announcing `length` payload bytes that never come.
std::string headerOnly(std::uint8_t first, std::uint64_t length) {
  std::string out(1, static_cast<char>(first));
  // The 64-bit form is used whatever the length, as the point is how next judges the header alone.
  out += static_cast<char>(0x80 | 127);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  out.append(kMask, 4);
  return out;
}

std::string closePayload(std::uint16_t code, std::string_view reason = {}) {
  std::string p;
  // High byte first: 1001 is 0x03E9 and becomes 03 E9.
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  return p.append(reason);
}

struct Event {
  Kind kind;
  std::string payload;
  bool operator==(const Event&) const = default;
};

void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << static_cast<int>(e.kind) << ", \"" << e.payload << "\"}";
}

// Every event of `input`, fed in pieces of `step` bytes.
std::vector<Event> eventsOf(std::string_view input, std::size_t step) {
  // One reader for all pieces, as it must carry half a header or half a message over to the next
  // call.
  FrameReader reader;
  std::vector<Event> events;
  while (!input.empty()) {
    // step must not be 0: an empty piece would never shorten input. The last piece may be shorter
    // than step.
    std::string_view piece = input.substr(0, step);
    input.remove_prefix(piece.size());
    // next removes what it takes from piece, and one piece can hold several events. The guard ends
    // the loop should next never report none.
    for (int guard = 0; guard < 1000; ++guard) {
      const auto e = reader.next(piece);
      if (e.kind == Kind::none) break;
      events.push_back({e.kind, std::string(e.payload)});
      // A failure ends the run: after a protocolError next keeps giving the same answer, which
      // would fill events up to the guard.
      if (e.kind == Kind::protocolError || e.kind == Kind::invalidText || e.kind == Kind::tooBig) {
        return events;
      }
    }
  }
  return events;
}

TEST(WebsocketFrameReader, Table) {
  const std::string big(70 * 1024, 'x');
  // Two halves are exactly 65536 bytes, the largest message allowed; one more byte is too big. The
  // 126 bytes below are likewise one over the limit for a control frame.
  const std::string half(32 * 1024, 'y');
  const std::string control126(126, 'p');
  struct Case {
    const char* name;
    std::string input;
    std::vector<Event> events;
  };
  // A message event has no payload here: the reader checks a message and reports its end, not its
  // content. A ping between fragments is reported at once and leaves the message state alone, even
  // with the byte FF between the two halves of a code point. Longer length forms than needed pass
  // for messages but not for pings.
  const Case cases[] = {
      {"ping with a payload", frame(0x89, "hello"), {{Kind::ping, "hello"}}},
      {"empty ping", frame(0x89, ""), {{Kind::ping, ""}}},
      {"ping of 125 bytes",
       frame(0x89, std::string(125, 'q')),
       {{Kind::ping, std::string(125, 'q')}}},
      {"pong", frame(0x8A, "x"), {{Kind::pong, "x"}}},
      {"text message", frame(0x81, "hi there"), {{Kind::message, ""}}},
      {"binary message", frame(0x82, std::string(300, '\0')), {{Kind::message, ""}}},
      {"fragmented text with a ping inside",
       frame(0x01, "a") + frame(0x89, "mid") + frame(0x00, "b") + frame(0x80, "c"),
       {{Kind::ping, "mid"}, {Kind::message, ""}}},
      {"two messages then a ping",
       frame(0x81, "1") + frame(0x82, "2") + frame(0x89, "p"),
       {{Kind::message, ""}, {Kind::message, ""}, {Kind::ping, "p"}}},
      {"close with a code", frame(0x88, closePayload(1001)), {{Kind::close, closePayload(1001)}}},
      {"close with a code and a reason",
       frame(0x88, closePayload(1000, "bye")),
       {{Kind::close, closePayload(1000, "bye")}}},
      {"close without a code", frame(0x88, ""), {{Kind::close, ""}}},
      {"close with an application code",
       frame(0x88, closePayload(4000)),
       {{Kind::close, closePayload(4000)}}},
      {"a 16-bit length where 7 bits would do",
       frame(0x81, "abc", true, 16),
       {{Kind::message, ""}}},
      {"a 64-bit length where 16 bits would do",
       frame(0x82, "abc", true, 64),
       {{Kind::message, ""}}},
      {"message of exactly 64 KiB in two frames",
       frame(0x01, half) + frame(0x80, half),
       {{Kind::message, ""}}},
      {"size counts per message",
       frame(0x81, half) + frame(0x81, half) + frame(0x81, half),
       {{Kind::message, ""}, {Kind::message, ""}, {Kind::message, ""}}},
      // Breaches of the protocol.
      {"unmasked frame", frame(0x81, "x", false), {{Kind::protocolError, ""}}},
      {"unmasked ping", frame(0x89, "x", false), {{Kind::protocolError, ""}}},
      {"RSV1 set", frame(0xC1, "x"), {{Kind::protocolError, ""}}},
      {"RSV3 set", frame(0x91, "x"), {{Kind::protocolError, ""}}},
      {"unknown data opcode 3", frame(0x83, "x"), {{Kind::protocolError, ""}}},
      {"unknown control opcode B", frame(0x8B, "x"), {{Kind::protocolError, ""}}},
      {"fragmented ping", frame(0x09, "x"), {{Kind::protocolError, ""}}},
      {"ping of 126 bytes", frame(0x89, control126), {{Kind::protocolError, ""}}},
      {"short ping with a 16-bit length",
       frame(0x89, "abc", true, 16),
       {{Kind::protocolError, ""}}},
      {"continuation with nothing to continue", frame(0x80, "x"), {{Kind::protocolError, ""}}},
      {"new message inside a fragmented one",
       frame(0x01, "a") + frame(0x81, "b"),
       {{Kind::protocolError, ""}}},
      {"close with a one-byte payload", frame(0x88, "\x03"), {{Kind::protocolError, ""}}},
      {"close with code 1005", frame(0x88, closePayload(1005)), {{Kind::protocolError, ""}}},
      {"close with code 999", frame(0x88, closePayload(999)), {{Kind::protocolError, ""}}},
      {"64-bit length with its top bit set",
       headerOnly(0x81, std::uint64_t{1} << 63),
       {{Kind::protocolError, ""}}},
      {"events before a breach stay",
       frame(0x89, "ok") + frame(0x81, "x", false),
       {{Kind::ping, "ok"}, {Kind::protocolError, ""}}},
      // Text must be UTF-8, checked across fragments; binary is not text.
      {"text with bytes UTF-8 never holds", frame(0x81, "\xff\xfe"), {{Kind::invalidText, ""}}},
      {"an overlong form", frame(0x81, "\xc0\xaf"), {{Kind::invalidText, ""}}},
      {"a surrogate", frame(0x81, "\xed\xa0\x80"), {{Kind::invalidText, ""}}},
      {"beyond U+10FFFF", frame(0x81, "\xf4\x90\x80\x80"), {{Kind::invalidText, ""}}},
      {"a message that ends inside a code point", frame(0x81, "a\xc3"), {{Kind::invalidText, ""}}},
      {"a bad byte in the second fragment",
       frame(0x01, "ok") + frame(0x80, "\xff"),
       {{Kind::invalidText, ""}}},
      {"a code point cut at a fragment boundary, whole when joined",
       frame(0x01, "caf\xc3") + frame(0x89, "\xff") + frame(0x80, "\xa9 \xf0\x9f\x9a\x82"),
       {{Kind::ping, "\xff"}, {Kind::message, ""}}},
      {"binary is not text", frame(0x82, "\xff\xfe"), {{Kind::message, ""}}},
      {"a close reason in UTF-8",
       frame(0x88, closePayload(1000, "caf\xc3\xa9")),
       {{Kind::close, closePayload(1000, "caf\xc3\xa9")}}},
      {"a close reason that is not UTF-8",
       frame(0x88, closePayload(1000, "\xff")),
       {{Kind::invalidText, ""}}},
      // Over 64 KiB in all.
      {"70 KiB text message", frame(0x81, big), {{Kind::tooBig, ""}}},
      {"a huge length is refused before its payload",
       headerOnly(0x82, 1ull << 40),
       {{Kind::tooBig, ""}}},
      {"64 KiB and one byte in three frames",
       frame(0x01, half) + frame(0x00, half) + frame(0x80, "z"),
       {{Kind::tooBig, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, byte by byte, and in pieces that split headers and masks.
    for (std::size_t step : {c.input.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
      SCOPED_TRACE(step);
      EXPECT_EQ(eventsOf(c.input, step), c.events);
    }
  }
}

TEST(WebsocketFrameReader, AfterABreachNothingMoreIsTaken) {
  FrameReader reader;
  // The second frame is a valid ping: a reader that recovered would report it.
  const std::string bad = frame(0x81, "x", false) + frame(0x89, "p");
  std::string_view input = bad;
  EXPECT_EQ(reader.next(input).kind, Kind::protocolError);
  // The breach may take some bytes, but a second call has to take none.
  const std::size_t left = input.size();
  EXPECT_EQ(reader.next(input).kind, Kind::protocolError);
  EXPECT_EQ(input.size(), left);
}

TEST(WebsocketFrameReader, StopsRightAfterEachEvent) {
  FrameReader reader;
  const std::string two = frame(0x89, "a") + frame(0x89, "b");
  std::string_view input = two;
  const auto first = reader.next(input);
  EXPECT_EQ(first.kind, Kind::ping);
  EXPECT_EQ(first.payload, "a");
  // 7 bytes are left: 2 of header, 4 of mask, 1 of payload. Taking more would lose the start of
  // the second ping.
  EXPECT_EQ(input.size(), frame(0x89, "b").size());
  const auto second = reader.next(input);
  EXPECT_EQ(second.payload, "b");
  EXPECT_TRUE(input.empty());
  EXPECT_EQ(reader.next(input).kind, Kind::none);
}

TEST(WebsocketFrameReader, CloseCodes) {
  for (std::uint16_t code :
       {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1014, 3000, 4999}) {
    EXPECT_TRUE(web::ws::validCloseCode(code)) << code;
  }
  // Besides 999, 2999 and 5000, just outside the accepted ranges, this lists 1005, 1006 and 1015,
  // which the protocol reserves for local reporting and forbids in a close frame.
  for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000}) {
    EXPECT_FALSE(web::ws::validCloseCode(code)) << code;
  }
}

}  // namespace
