#pragma once

#include <string_view>

namespace web {

// The content type for a file name extension (without the dot, any case), or
// empty when none is known. A built-in table of web types comes first, then
// /etc/mime.types (read once); text types carry "; charset=utf-8".
std::string_view mimeTypeByExtension(std::string_view extension);

// The extension of the last segment of a path, without the dot; empty if none.
std::string_view fileExtension(std::string_view path);

}  // namespace web
