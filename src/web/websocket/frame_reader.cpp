/*
 * Turns client bytes into events with a state machine that can stop and resume at any byte. next()
 * fills head_ until a header is whole, headerDone() works out the length and prepares for the
 * payload, and frameDone() turns the finished frame into an event, or into none between fragments.
 * Text runs through an incremental UTF-8 check whose state lives across the frames of one message.
 * A breach goes through fail(), which leaves the reader in the failed state for good.
 */
#include "web/websocket/frame_reader.hpp"

#include <algorithm>

namespace web::ws {

namespace {

using Kind = ReadEvent::Kind;

constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

bool isControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// The header's size once its first two bytes are known.
std::size_t headerSize(unsigned char second) {
  const unsigned length7 = second & 0x7F;
  // A 7-bit length of 126 announces 2 more length bytes and 127 announces 8, so with the 4 mask
  // bytes a header is 6, 8 or 14 bytes, the last filling head_ exactly.
  const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
  return 2 + extended + 4;
}

bool validText(std::string_view text) {
  Utf8Check check;
  for (char c : text) {
    if (!check.take(static_cast<unsigned char>(c))) return false;
  }
  return check.complete();
}

}  // namespace

// The lead byte fixes how many continuation bytes follow and may narrow the range of the first one
// only. E2 82 AC passes: E2 sets need_ to 2, and 82 and AC count it down to 0. E0 80 fails at 80,
// since E0 raised lo_ to A0.
bool Utf8Check::take(unsigned char b) {
  if (need_ > 0) {
    if (b < lo_ || b > hi_) return false;
    lo_ = 0x80;
    hi_ = 0xBF;
    --need_;
    return true;
  }
  if (b < 0x80) return true;
  if (b >= 0xC2 && b <= 0xDF) {
    need_ = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need_ = 2;
    if (b == 0xE0) lo_ = 0xA0;  // overlong below
    if (b == 0xED) hi_ = 0x9F;  // surrogates above
  } else if (b >= 0xF0 && b <= 0xF4) {
    need_ = 3;
    if (b == 0xF0) lo_ = 0x90;  // overlong below
    if (b == 0xF4) hi_ = 0x8F;  // beyond U+10FFFF above
  } else {
    return false;
  }
  return true;
}

// Codes such as 1005 and 1006 are refused: they stand for a missing code or a lost connection and
// may not appear in a frame.
bool validCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;  // for libraries and applications
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:  // registered since: service restart, try again later, bad gateway
    case 1013:
    case 1014:
      return true;
    default:
      return false;
  }
}

ReadEvent FrameReader::fail(Kind kind) {
  state_ = State::failed;
  failure_ = kind;
  std::string().swap(control_);
  return ReadEvent{kind, {}};
}

ReadEvent FrameReader::next(std::string_view& input) {
  if (state_ == State::failed) return ReadEvent{failure_, {}};
  // A control payload handed out by the last call has been used.
  if (state_ == State::header && !control_.empty()) std::string().swap(control_);
  while (!input.empty()) {
    if (state_ == State::header) {
      // Only the bytes this header needs: what follows belongs to the payload.
      const std::size_t want = have_ < 2 ? 2 : headerSize(head_[1]);
      const std::size_t n = std::min(want - have_, input.size());
      std::copy_n(input.data(), n, head_.data() + have_);
      have_ = static_cast<std::uint8_t>(have_ + n);
      input.remove_prefix(n);
      if (have_ == 2) {
        // Decided as early as possible: an unmasked frame is refused before
        // its length bytes, which may never come.
        if ((head_[0] & 0x70) != 0) return fail(Kind::protocolError);
        if ((head_[1] & 0x80) == 0) return fail(Kind::protocolError);
        const std::uint8_t opcode = head_[0] & 0x0F;
        const bool fin = (head_[0] & 0x80) != 0;
        switch (opcode) {
          case kContinuation:
            if (!inMessage_) return fail(Kind::protocolError);
            break;
          case kText:
          case kBinary:
            // A new data frame may not start inside a fragmented message, but control frames may
            // come between its fragments.
            if (inMessage_) return fail(Kind::protocolError);
            break;
          case kClose:
          case kPing:
          case kPong:
            // A control frame may not be fragmented, and the limit of 125 also bounds what
            // control_ can grow to.
            if (!fin || (head_[1] & 0x7F) > 125) return fail(Kind::protocolError);
            break;
          default:
            return fail(Kind::protocolError);
        }
      }
      if (have_ >= 2 && have_ == headerSize(head_[1])) {
        const ReadEvent e = headerDone();
        if (e.kind != Kind::none) return e;
      }
      continue;
    }
    // The payload: a control frame's is kept, a data frame's dropped once
    // text has been checked.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, input.size()));
    const unsigned char* mask = head_.data() + (headerSize(head_[1]) - 4);
    if (isControl(opcode_)) {
      const std::size_t at = control_.size();
      control_.append(input.data(), n);
      // control_ was empty when the frame began, so an index in it is also the index in the
      // payload and picks the right mask byte.
      for (std::size_t i = at; i < control_.size(); ++i) control_[i] ^= mask[i % 4];
    } else if (text_) {
      for (std::size_t i = 0; i < n; ++i) {
        // taken_ keeps the mask in step across pieces: after a first piece of 5 bytes the next one
        // starts at mask[1].
        const auto b = static_cast<unsigned char>(input[i] ^ mask[(taken_ + i) % 4]);
        if (!utf8_.take(b)) return fail(Kind::invalidText);
      }
    }
    input.remove_prefix(n);
    left_ -= n;
    taken_ += n;
    if (left_ == 0) {
      const ReadEvent e = frameDone();
      if (e.kind != Kind::none) return e;
    }
  }
  return ReadEvent{};
}

ReadEvent FrameReader::headerDone() {
  opcode_ = head_[0] & 0x0F;
  fin_ = (head_[0] & 0x80) != 0;
  const unsigned length7 = head_[1] & 0x7F;
  std::uint64_t length = length7;
  if (length7 == 126) {
    length = (std::uint64_t{head_[2]} << 8) | head_[3];
  } else if (length7 == 127) {
    length = 0;
    for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | head_[2 + i];
    if (length >> 63) return fail(Kind::protocolError);
  }
  if (!isControl(opcode_)) {
    // Refused before its payload is read: the whole message counts.
    if (length > maxClientMessage - messageSize_) return fail(Kind::tooBig);
    // A continuation keeps text_ and the UTF-8 state, since a character may be split between two
    // frames.
    if (opcode_ != kContinuation) {
      text_ = opcode_ == kText;
      utf8_ = Utf8Check();
    }
    // The check above keeps messageSize_ within maxClientMessage, so its subtraction cannot wrap.
    // With 60000 bytes counted, a frame of 5536 is let in and one of 5537 is tooBig.
    messageSize_ += length;
    inMessage_ = !fin_;
  } else {
    control_.reserve(static_cast<std::size_t>(length));
  }
  have_ = 0;
  left_ = length;
  taken_ = 0;
  state_ = State::payload;
  // Without this, an empty frame at the end of the input would give its event only when more bytes
  // came, as the loop in next() stops on empty input.
  if (left_ == 0) return frameDone();
  return ReadEvent{};
}

ReadEvent FrameReader::frameDone() {
  state_ = State::header;
  if (!isControl(opcode_)) {
    if (!fin_) return ReadEvent{};
    messageSize_ = 0;
    if (text_ && !utf8_.complete()) return fail(Kind::invalidText);
    return ReadEvent{Kind::message, {}};
  }
  if (opcode_ == kClose) {
    if (control_.size() == 1) return fail(Kind::protocolError);
    if (control_.size() >= 2) {
      const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                                   static_cast<unsigned char>(control_[1]));
      if (!validCloseCode(code)) return fail(Kind::protocolError);
      if (!validText(std::string_view(control_).substr(2))) return fail(Kind::invalidText);
    }
    return ReadEvent{Kind::close, control_};
  }
  return ReadEvent{opcode_ == kPing ? Kind::ping : Kind::pong, control_};
}

}  // namespace web::ws
