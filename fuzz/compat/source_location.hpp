#pragma once

// Forced into every file of the clang fuzzing build. libstdc++ 12 declares
// std::source_location only when the compiler has __builtin_source_location,
// which clang gained in version 15; with clang 14 the header is empty and the
// statement log does not compile. This fills the gap with the older builtins,
// which clang evaluates at the call site when used as default arguments.

#include <version>

#if defined(__clang__) && __clang_major__ < 15 && !defined(__cpp_lib_source_location) && \
    __cplusplus > 201703L
#include <cstdint>
#include <source_location>

namespace std {

struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location here;
    here.file_ = file;
    here.function_ = function;
    here.line_ = line;
    here.column_ = column;
    return here;
  }
  constexpr source_location() noexcept = default;

  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

}  // namespace std

#endif
