#pragma once

// Incremental validating scanner of one JSON value. It checks the syntax
// byte by byte, resumes across chunks and keeps only a bit per open
// container, so a body can be framed as it arrives and a value nested
// thousands of levels deep costs no recursion.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace json::detail {

inline constexpr std::size_t kMaxDepth = 10000;

class Scanner {
 public:
  enum class Status : std::uint8_t { More, Complete, Error };

  Scanner();

  // Scans from the start of `chunk` and returns how many bytes were taken:
  // up to the byte that completes the value or the offending byte, both
  // included. A top-level number completes at the first byte that cannot
  // continue it, which is not taken.
  std::size_t feed(std::string_view chunk);
  // The input has ended: a top-level number that can end here is complete.
  void finish();

  Status status() const { return status_; }
  // Nothing but white space scanned so far.
  bool atStart() const { return state_ == kBeginValue && depth_ == 0; }
  // Set with Status::Error. When depthExceeded() the byte is the opening one
  // and context() is empty.
  bool depthExceeded() const { return depthExceeded_; }
  std::string_view context() const { return context_; }

 private:
  enum State : std::uint8_t {
    kBeginValue,
    kBeginValueOrEmpty,  // just after '['
    kBeginKeyOrEmpty,    // just after '{'
    kBeginKey,           // after ',' in an object
    kInString,
    kInStringEsc,
    kInStringHex,  // hex_ digits of \u seen
    kNeg,
    kZero,
    kInt,
    kDot,
    kFrac,
    kExp,
    kExpSign,
    kExpDigits,
    kLiteral,  // literal_ and litPos_ say where
    kAfterKey,
    kEndValue,
  };

  bool step(unsigned char c);
  bool beginValue(unsigned char c);
  bool afterNumber(unsigned char c);
  bool endValueByte(unsigned char c);
  void endValue();
  bool push(bool object);
  void pop() { --depth_; }
  bool topIsObject() const {
    const std::size_t i = depth_ - 1;
    return (bits_[i / 64] >> (i % 64)) & 1;
  }
  bool fail(std::string_view context);

  std::vector<std::uint64_t> bits_;  // 1 = object, 0 = array, per open level
  std::size_t depth_ = 0;
  State state_ = kBeginValue;
  Status status_ = Status::More;
  bool inKey_ = false;
  bool depthExceeded_ = false;
  std::uint8_t hex_ = 0;
  std::uint8_t literal_ = 0;  // 0 true, 1 false, 2 null
  std::uint8_t litPos_ = 0;
  std::string_view context_;
};

}  // namespace json::detail
