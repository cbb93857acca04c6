#pragma once

// The operator token: read once at start-up from the file the operator names.

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace router {

// Shorter tokens are refused: the token is the only thing between a client
// and every operator action.
inline constexpr std::size_t kMinTokenBytes = 32;

struct OperatorTokenFile {
  std::string token;
  // Set when the token cannot be used; its text names the file and the reason.
  base::Error error;
  // Group or others may read the file.
  bool readableByOthers = false;
};

// The file's first line without its line end ("\n" or "\r\n"). It must be a
// regular file, and the token at least kMinTokenBytes long, without control
// bytes and without white space at either end (a header would lose it).
OperatorTokenFile readOperatorToken(const std::string& path);

}  // namespace router
