#pragma once

#include <string>

namespace base {

// A random (version 4) UUID text: 36 characters, lower-case hexadecimal in
// the 8-4-4-4-12 grouping, from OpenSSL's CSPRNG.
std::string newUuid();

}  // namespace base
