#include "base/uuid.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "base/log.hpp"

namespace base {

std::string newUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Identifiers are capabilities: without a working CSPRNG there is no safe
    // fallback, so stop rather than hand out guessable ones.
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    std::string msg = "newUuid: RAND_bytes failed: ";
    msg += reason;
    msg += '\n';
    writeErr(msg);
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace base
