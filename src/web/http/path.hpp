#pragma once

#include <string>
#include <string_view>

namespace web {

// The clean form of a request path: "/" when empty, a leading "/" added, runs
// of slashes made one, "." segments dropped, ".." dropped with the segment
// before it (never above the root), and a trailing slash kept when the path
// has one.
std::string cleanPath(std::string_view path);

// cleanPath(path) == path, decided without allocating.
bool isCleanPath(std::string_view path);

// `path` escaped for use as the path of a URL: unreserved characters and
// "$&+,/:;=@" stay, every other byte becomes %XX (upper-case hex).
std::string escapePath(std::string_view path);
void appendEscapedPath(std::string& out, std::string_view path);

}  // namespace web
