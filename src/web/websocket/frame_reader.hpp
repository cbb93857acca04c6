#pragma once

// Reads the frames a client sends on a feed, as the bytes arrive, and says
// what each means for the feed: a ping to answer, a close, the end of a
// message (read and dropped), or a breach of the protocol. It holds a frame
// header's room; only a control frame's payload (at most 125 bytes) is kept,
// and only while it is read. Text is checked as it passes: a message or a
// close reason must be UTF-8 (RFC 6455 8.1).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web::ws {

// A client's data message may hold this many payload bytes in all.
inline constexpr std::uint64_t maxClientMessage = 64 * 1024;

inline constexpr std::uint16_t closeGoingAway = 1001;
inline constexpr std::uint16_t closeProtocolError = 1002;
inline constexpr std::uint16_t closeInvalidText = 1007;
inline constexpr std::uint16_t closeTooBig = 1009;

struct ReadEvent {
  enum class Kind : std::uint8_t {
    none,           // every byte given has been taken in; more are needed
    message,        // a text or binary message has ended (its bytes are dropped)
    ping,           // payload: the ping's
    pong,           // payload: the pong's
    close,          // payload: the close frame's (empty, or a code and a reason)
    protocolError,  // the feed ends with 1002
    invalidText,    // text that is not UTF-8: the feed ends with 1007
    tooBig,         // the feed ends with 1009
  };
  Kind kind = Kind::none;
  // For ping, pong and close; valid until the next call of next().
  std::string_view payload;
};

// Takes text a byte at a time, as it arrives in pieces; false at the first
// byte that no well-formed UTF-8 can hold there (a stray continuation byte,
// an overlong form, a surrogate, beyond U+10FFFF).
class Utf8Check {
 public:
  bool take(unsigned char b);
  // No sequence is left cut short.
  bool complete() const { return need_ == 0; }

 private:
  std::uint8_t need_ = 0;                // continuation bytes still to come
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // the range the next one must fall in
};

class FrameReader {
 public:
  // Takes bytes from the front of `input` up to and including the next
  // event, and returns it; none once `input` is used up. After a
  // protocolError, invalidText or tooBig every further call returns that
  // again and takes nothing.
  ReadEvent next(std::string_view& input);

 private:
  enum class State : std::uint8_t { header, payload, failed };

  ReadEvent fail(ReadEvent::Kind kind);
  ReadEvent headerDone();
  ReadEvent frameDone();

  std::array<unsigned char, 14> head_{};  // 2 bytes, up to 8 of length, 4 of mask
  std::uint8_t have_ = 0;                 // header bytes so far
  State state_ = State::header;
  ReadEvent::Kind failure_ = ReadEvent::Kind::none;
  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  bool inMessage_ = false;   // a fragmented data message awaits its continuation
  bool text_ = false;        // the data message is text
  Utf8Check utf8_;           // of the text message so far
  std::uint64_t left_ = 0;   // payload bytes of the frame still to come
  std::uint64_t taken_ = 0;  // payload bytes of the frame so far
  std::uint64_t messageSize_ = 0;
  std::string control_;  // a control frame's payload, unmasked
};

// True for a close code a client may send (RFC 6455, section 7.4).
bool validCloseCode(std::uint16_t code);

}  // namespace web::ws
