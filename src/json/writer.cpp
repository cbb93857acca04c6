#include "json/writer.hpp"

#include <array>
#include <charconv>

#include "json/utf8.hpp"

namespace json {

namespace {

// Bytes copied as they are: printable ASCII other than the quote, the
// backslash and the three HTML-significant characters.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

// Appends the escape of the ASCII byte `c`, which is not plain.
void appendAsciiEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[6] = {'\\'};
  std::size_t n = 2;
  switch (c) {
    case '"':
    case '\\':
      buf[1] = static_cast<char>(c);
      break;
    case '\b':
      buf[1] = 'b';
      break;
    case '\f':
      buf[1] = 'f';
      break;
    case '\n':
      buf[1] = 'n';
      break;
    case '\r':
      buf[1] = 'r';
      break;
    case '\t':
      buf[1] = 't';
      break;
    default:
      buf[1] = 'u';
      buf[2] = '0';
      buf[3] = '0';
      buf[4] = kHex[c >> 4];
      buf[5] = kHex[c & 0xF];
      n = 6;
  }
  out.append(buf, n);
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  std::size_t start = 0;  // first byte not yet copied
  while (i < size) {
    const unsigned char c = bytes[i];
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(text.data() + start, i - start);
      appendAsciiEscape(out, c);
      start = ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = detail::decodeUtf8(text.substr(i), cp);
    if (len == 0) {
      out.append(text.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      out.append(text.data() + start, i - start);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;  // well-formed UTF-8 stays in the run
  }
  out.append(text.data() + start, size - start);
  out.push_back('"');
}

void appendTime(std::string& out, const base::Time& t) {
  out.push_back('"');
  base::appendJson(out, t);
  out.push_back('"');
}

void appendUint(std::string& out, std::uint64_t value) {
  char buf[20];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void appendInt(std::string& out, std::int64_t value) {
  char buf[20];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void appendKey(std::string& out, std::string_view key) {
  appendString(out, key);
  out.push_back(':');
}

}  // namespace json
