/*
 * Maps file extensions to content types. The table is built on the first lookup from built-in
 * entries and then the system's list, and stays unchanged afterwards. Keys are stored in lower
 * case and lookups are lowered the same way, so case does not matter.
 */
#include "web/static/mime.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

namespace web {

namespace {

using TypeMap = std::unordered_map<std::string, std::string>;

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "text/csv" becomes "text/csv; charset=utf-8"; "image/png" and types that already name a charset
// pass through.
std::string withCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

// A line holds a type followed by its extensions; a type without any adds nothing. If the file
// cannot be opened, the loop does not run and the built-in entries remain.
void loadSystemTypes(TypeMap& types, const char* file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type)) continue;
    std::string ext;
    // The built-in entries were placed first and are kept.
    while (fields >> ext) types.emplace(lower(ext), withCharset(type));
  }
}

const TypeMap& typeMap() {
  // Initialisation of a local static runs once even with several threads. The views handed out
  // point into this map, so it must not change later.
  static const TypeMap types = [] {
    TypeMap t = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/vnd.microsoft.icon"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
        {"xml", "text/xml; charset=utf-8"},
        {"pdf", "application/pdf"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
    };
    loadSystemTypes(t, "/etc/mime.types");
    return t;
  }();
  return types;
}

}  // namespace

std::string_view mimeTypeByExtension(std::string_view extension) {
  if (extension.empty()) return {};
  const TypeMap& types = typeMap();
  auto it = types.find(lower(extension));
  if (it == types.end()) return {};
  return it->second;
}

std::string_view fileExtension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  // "a.tar.gz" gives "gz" and ".profile" gives "profile"; "/v1.2/readme" gives nothing, as the dot
  // lies in an earlier segment.
  return last.substr(dot + 1);
}

}  // namespace web
