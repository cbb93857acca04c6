/*
 * Writes the header part of a record as JSON or as print text, leaving both forms open for the
 * caller to finish, and formats addresses in hex.
 */
#include "model/record_io.hpp"

#include <cstdint>

#include "json/writer.hpp"

namespace model::detail {

void beginJson(std::string& out, const Model& m) {
  // The keys need no escaping: written as literals, not through the writer.
  out.append("{\"ID\":");
  json::appendUint(out, m.ID);
  out.append(",\"CreatedAt\":");
  json::appendTime(out, m.CreatedAt);
  out.append(",\"UpdatedAt\":");
  json::appendTime(out, m.UpdatedAt);
  out.append(",\"DeletedAt\":");
  if (m.DeletedAt) {
    json::appendTime(out, *m.DeletedAt);
  } else {
    out += "null";
  }
  // The caller must append at least one member next, or this comma leaves the JSON invalid.
  out.push_back(',');
}

void beginPrint(std::string& out, const Model& m) {
  out += "&{{";
  out += std::to_string(m.ID);
  out.push_back(' ');
  out += base::formatPrint(m.CreatedAt);
  out.push_back(' ');
  out += base::formatPrint(m.UpdatedAt);
  out += " {";
  // A live row shows the unset time.
  out += base::formatPrint(m.DeletedAt.value_or(base::Time{}));
  out += m.DeletedAt ? " true}}" : " false}}";
}

void appendAddress(std::string& out, const void* p) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto v = reinterpret_cast<std::uintptr_t>(p);
  char buf[2 * sizeof v];
  std::size_t n = 0;
  // Digits come out lowest first: 0x1a2 fills buf with 2, a, 1, and the last loop reverses them.
  // Null still gives one digit, "0x0".
  do {
    buf[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  out += "0x";
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace model::detail
