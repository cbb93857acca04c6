#pragma once

#include <cstddef>
#include <string_view>

namespace web {

// The server sniffs at most this many of a body's first bytes.
inline constexpr std::size_t kSniffLength = 512;

// The content type of a body that declares none, from its first bytes (only
// the first 512 count), by the WHATWG MIME sniffing rules for an unknown type
// with scripting allowed. Textual types carry their charset. The result
// points at static storage.
std::string_view sniffContentType(std::string_view firstBytes);

}  // namespace web
