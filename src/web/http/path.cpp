/*
 * Brings request paths into one canonical form, tests for that form, and escapes paths for use in
 * a URL. cleanPath builds the form segment by segment, while isCleanPath walks the segments and
 * stops at the first one that cleaning would change. Escaping works byte by byte and expects text
 * that is not escaped yet.
 */
#include "web/http/path.hpp"

namespace web {

namespace {

bool isDotSegment(std::string_view segment) { return segment == "." || segment == ".."; }

bool keptInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  // `out` always starts with "/" and never ends with one except at the root,
  // so a ".." only has to cut back to the previous slash.
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      std::size_t cut = out.rfind('/');
      // "/a/b" is cut at 2 to "/a"; "/a" and "/" are cut at 0, where the root slash has to stay.
      out.resize(cut == 0 ? 1 : cut);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t i = 1;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    // An empty segment is only clean as the very end (a trailing slash).
    if (segment.empty() || isDotSegment(segment)) return false;
    // Steps over the slash, so "/a/" ends the loop after "a", while "/a//" leaves an empty segment
    // to be refused.
    i = end + 1;
  }
  return true;
}

void appendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : path) {
    // Unsigned, because a negative char would index outside kHex. Byte 0xC3 becomes "%C3", and "%"
    // itself becomes "%25".
    auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  appendEscapedPath(out, path);
  return out;
}

}  // namespace web
