/*
 * Checks one JSON value with a state machine that takes one byte at a time and keeps its whole
 * position in members, so a value may be split between chunks at any byte. The feed loop hands
 * bytes to step, which picks the rule for the current state; opening brackets go through push, and
 * closing ones through pop and then endValue, which decides whether the outermost value is
 * finished. Once the status leaves More, further feed calls take nothing. Call finish when the
 * input ends, because a bare number has no closing byte of its own.
 */
#include "json/scanner.hpp"

namespace json::detail {
namespace {

// The order must match the numbers beginValue stores in literal_, which also pick the row of
// contexts below.
constexpr std::string_view kLiterals[] = {"true", "false", "null"};
// Context of a wrong letter, by literal and by position of the letter.
constexpr std::string_view kLiteralContexts[3][5] = {
    {"", "in literal true (expecting 'r')", "in literal true (expecting 'u')",
     "in literal true (expecting 'e')", ""},
    {"", "in literal false (expecting 'a')", "in literal false (expecting 'l')",
     "in literal false (expecting 's')", "in literal false (expecting 'e')"},
    {"", "in literal null (expecting 'u')", "in literal null (expecting 'l')",
     "in literal null (expecting 'l')", ""},
};

constexpr std::string_view kNumeric = "in numeric literal";
// A bad hex digit of \u is reported as a bad escape: the error texts have no
// context of their own for it.
constexpr std::string_view kEscape = "in string escape code";

// std::isspace would not do here: it also accepts vertical tab and form feed, which JSON forbids
// between tokens.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Four words hold 256 levels, so ordinary nesting never makes the vector grow.
Scanner::Scanner() { bits_.reserve(4); }

std::size_t Scanner::feed(std::string_view chunk) {
  std::size_t i = 0;
  const std::size_t n = chunk.size();
  while (i < n && status_ == Status::More) {
    if (state_ == kInString) {
      // Plain string bytes need no state change.
      while (i < n) {
        const auto c = static_cast<unsigned char>(chunk[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i;
      }
      if (i == n) break;
    }
    // False means the byte was not taken, which happens only after a top-level number: "12," gives
    // 2 and leaves the comma to the caller.
    if (!step(static_cast<unsigned char>(chunk[i]))) break;
    ++i;
  }
  return i;
}

void Scanner::finish() {
  // Input that ends inside a container, a string or a literal stays at More, as do "-", "1." and
  // "1e", which still need a digit.
  if (status_ != Status::More || depth_ != 0) return;
  if (state_ == kZero || state_ == kInt || state_ == kFrac || state_ == kExpDigits) {
    state_ = kEndValue;
    status_ = Status::Complete;
  }
}

// Only a view is stored, so the context must outlive the scanner; the callers pass string
// constants.
bool Scanner::fail(std::string_view context) {
  status_ = Status::Error;
  context_ = context;
  return true;  // the offending byte is taken
}

bool Scanner::push(bool object) {
  if (depth_ == kMaxDepth) {
    status_ = Status::Error;
    depthExceeded_ = true;
    return false;
  }
  const std::size_t word = depth_ / 64;
  if (word == bits_.size()) bits_.push_back(0);
  const std::uint64_t mask = std::uint64_t{1} << (depth_ % 64);
  // The bit is written both ways because pop only lowers depth_ and leaves the old bit behind. In
  // "[{},[" the second inner bracket reuses the bit the object had set and must clear it.
  bits_[word] = object ? (bits_[word] | mask) : (bits_[word] & ~mask);
  ++depth_;
  return true;
}

// Closing a container needs pop first, so that depth_ counts only the levels still open around the
// finished value.
void Scanner::endValue() {
  state_ = kEndValue;
  if (depth_ == 0) status_ = Status::Complete;
}

bool Scanner::beginValue(unsigned char c) {
  switch (c) {
    case '{':
      if (push(true)) state_ = kBeginKeyOrEmpty;
      return true;
    case '[':
      if (push(false)) state_ = kBeginValueOrEmpty;
      return true;
    case '"':
      state_ = kInString;
      inKey_ = false;
      return true;
    case '-':
      state_ = kNeg;
      return true;
    case '0':
      state_ = kZero;
      return true;
    case 't':
    case 'f':
    case 'n':
      state_ = kLiteral;
      literal_ = c == 't' ? 0 : c == 'f' ? 1 : 2;
      litPos_ = 1;
      return true;
    default:
      if (c >= '1' && c <= '9') {
        state_ = kInt;
        return true;
      }
      return fail("looking for beginning of value");
  }
}

bool Scanner::afterNumber(unsigned char c) {
  // Set before endValueByte, which may replace it: in "[1,2]" the comma both ends the 1 and moves
  // on to kBeginValue.
  state_ = kEndValue;
  if (depth_ == 0) {
    status_ = Status::Complete;
    return false;  // the byte belongs to whatever follows
  }
  return endValueByte(c);
}

// Needs an open container, since topIsObject looks at depth_ - 1. A value ending at depth 0 sets
// Complete, so no later byte gets here.
bool Scanner::endValueByte(unsigned char c) {
  if (isSpace(c)) return true;
  if (topIsObject()) {
    if (c == ',') {
      state_ = kBeginKey;
      return true;
    }
    if (c == '}') {
      pop();
      endValue();
      return true;
    }
    return fail("after object key:value pair");
  }
  if (c == ',') {
    state_ = kBeginValue;
    return true;
  }
  if (c == ']') {
    pop();
    endValue();
    return true;
  }
  return fail("after array element");
}

bool Scanner::step(unsigned char c) {
  switch (state_) {
    case kBeginValueOrEmpty:
      if (isSpace(c)) return true;
      if (c == ']') {
        pop();
        endValue();
        return true;
      }
      return beginValue(c);
    case kBeginValue:
      if (isSpace(c)) return true;
      return beginValue(c);
    case kBeginKeyOrEmpty:
      // White space below leaves this state unchanged, so "{ }" is accepted, while "{"a":1,}"
      // fails because a comma leads to kBeginKey.
      if (c == '}') {
        pop();
        endValue();
        return true;
      }
      [[fallthrough]];
    case kBeginKey:
      if (isSpace(c)) return true;
      if (c == '"') {
        state_ = kInString;
        inKey_ = true;
        return true;
      }
      return fail("looking for beginning of object key string");
    case kInString:
      if (c == '"') {
        if (inKey_) {
          inKey_ = false;
          state_ = kAfterKey;
        } else {
          endValue();
        }
        return true;
      }
      if (c == '\\') {
        state_ = kInStringEsc;
        return true;
      }
      if (c < 0x20) return fail("in string literal");
      return true;
    case kInStringEsc:
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          state_ = kInString;
          return true;
        case 'u':
          state_ = kInStringHex;
          hex_ = 0;
          return true;
        default:
          return fail(kEscape);
      }
    case kInStringHex:
      if (!isHex(c)) return fail(kEscape);
      if (++hex_ == 4) state_ = kInString;
      return true;
    case kNeg:
      if (c == '0') {
        state_ = kZero;
        return true;
      }
      if (c >= '1' && c <= '9') {
        state_ = kInt;
        return true;
      }
      return fail(kNumeric);
    case kInt:
      if (isDigit(c)) return true;
      [[fallthrough]];
    // A zero takes no further digit: "[01]" fails at the 1 as a byte after an array element.
    case kZero:
      if (c == '.') {
        state_ = kDot;
        return true;
      }
      if (c == 'e' || c == 'E') {
        state_ = kExp;
        return true;
      }
      return afterNumber(c);
    case kDot:
      if (isDigit(c)) {
        state_ = kFrac;
        return true;
      }
      return fail(kNumeric);
    case kFrac:
      if (isDigit(c)) return true;
      if (c == 'e' || c == 'E') {
        state_ = kExp;
        return true;
      }
      return afterNumber(c);
    case kExp:
      if (c == '+' || c == '-') {
        state_ = kExpSign;
        return true;
      }
      [[fallthrough]];
    case kExpSign:
      if (isDigit(c)) {
        state_ = kExpDigits;
        return true;
      }
      return fail(kNumeric);
    case kExpDigits:
      if (isDigit(c)) return true;
      return afterNumber(c);
    case kLiteral: {
      const std::string_view word = kLiterals[literal_];
      if (c != static_cast<unsigned char>(word[litPos_])) {
        return fail(kLiteralContexts[literal_][litPos_]);
      }
      // The last letter completes the literal without looking ahead, so a top-level "truex" is
      // complete after four bytes.
      if (++litPos_ == word.size()) endValue();
      return true;
    }
    case kAfterKey:
      if (isSpace(c)) return true;
      if (c == ':') {
        state_ = kBeginValue;
        return true;
      }
      return fail("after object key");
    case kEndValue:
      return endValueByte(c);
  }
  return fail("");
}

}  // namespace json::detail
