#pragma once

#include <string>
#include <utility>

namespace base {

// The failure of an operation, carried beside its result. A default Error is
// "no failure". An Error made with a kind tag can be recognised by identity
// (Error::is), whatever its text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, const void* kind = nullptr)
      : text_(std::move(text)), kind_(kind), failed_(true) {}

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }
  bool is(const Error& sentinel) const {
    return failed_ && kind_ != nullptr && kind_ == sentinel.kind_;
  }

 private:
  std::string text_;
  const void* kind_ = nullptr;
  bool failed_ = false;
};

}  // namespace base
