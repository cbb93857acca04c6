/*
 * Turns JSON text into records laid out by a field table or into string maps, and finds where a
 * value ends when its bytes arrive in chunks. Decoding takes two passes: a Scanner checks the
 * syntax and finds the end, then a Cursor walks the accepted bytes without checking them again, so
 * a Cursor must only get text that was scanned first. Syntax and time errors stop the work at
 * once, while the first mismatch of kind is kept and returned after the remaining members are
 * read. A failed decode can therefore leave its target partly filled. The chunked side keeps one
 * Scanner alive between feeds and decodes nothing.
 */
#include "json/reader.hpp"
#include "base/ascii.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "base/time.hpp"
#include "json/scanner.hpp"
#include "json/utf8.hpp"

namespace json {
namespace {

using detail::Scanner;

// The offending byte as the error texts show it, in single quotes. A byte
// that starts a well-formed UTF-8 character shows that character.
std::string quoteChar(std::string_view from) {
  const auto c = static_cast<unsigned char>(from[0]);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  switch (c) {
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default: {
      char32_t cp;
      // A length of 0 marks ill-formed UTF-8, which falls through to the hexadecimal form below.
      const std::size_t len = c >= 0x80 ? detail::decodeUtf8(from, cp) : 0;
      if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
      } else if (len > 0) {
        out.append(from.substr(0, len));
      } else {
        // Control bytes, 0x7F and bytes that start no valid character end up here: 0x01 is shown
        // as '\x01'.
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  }
  out.push_back('\'');
  return out;
}

// Checks the syntax of the value at the start of `text`. On success `end`
// is where the value stops; what follows it is never examined.
base::Error scanValue(std::string_view text, std::size_t& end) {
  Scanner sc;
  end = sc.feed(text);
  // The text ran out while more could follow. A bare number has no closing byte, so only the end
  // of input can settle it.
  if (sc.status() == Scanner::Status::More) sc.finish();
  switch (sc.status()) {
    case Scanner::Status::Complete:
      return {};
    case Scanner::Status::More:
      return base::Error(sc.atStart() ? "EOF" : "unexpected EOF");
    case Scanner::Status::Error:
      break;
  }
  if (sc.depthExceeded()) return base::Error("exceeded max depth");
  std::string msg = "invalid character ";
  // On an error `end` counts the offending byte too, so that byte sits at end - 1. The rest of the
  // text goes along so that a multi-byte character can be shown whole.
  msg += quoteChar(text.substr(end - 1));
  msg.push_back(' ');
  msg += sc.context();
  return base::Error(std::move(msg));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Expects a hexadecimal digit and does not check it: any other character gives a meaningless
// number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Walks a value that the scanner has already accepted, so it checks nothing
// and never recurses.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  // No bounds check: callers rely on accepted syntax, where a value or a closing bracket still
  // follows.
  char peek() const { return s_[i_]; }
  void skip(std::size_t n) { i_ += n; }
  std::size_t pos() const { return i_; }
  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  std::string_view slice(std::size_t from) const { return s_.substr(from, i_ - from); }

  // At an opening quote: appends the decoded text and moves past the closing
  // quote. Bad UTF-8 bytes and lone surrogates become U+FFFD.
  void readString(std::string& out) {
    ++i_;
    for (;;) {
      // Plain ASCII is copied in runs; only a quote, a backslash or a byte from 0x80 up needs a
      // closer look.
      std::size_t run = i_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c >= 0x80) break;
        ++run;
      }
      out.append(s_.substr(i_, run - i_));
      i_ = run;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        readEscape(out);
        continue;
      }
      char32_t cp;
      const std::size_t len = detail::decodeUtf8(s_.substr(i_), cp);
      if (len == 0) {
        // One bad byte gives one replacement character, and reading resumes at the very next byte.
        out.append(detail::kReplacement);
        ++i_;
      } else {
        out.append(s_.substr(i_, len));
        i_ += len;
      }
    }
  }

  void skipString() {
    ++i_;
    while (s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
  }

  std::string_view readNumber() {
    const std::size_t from = i_;
    while (i_ < s_.size() && isNumberChar(s_[i_])) ++i_;
    return s_.substr(from, i_ - from);
  }

  // Moves past one value of any kind, counting open brackets instead of recursing. In this
  // do-while, `continue` jumps to the depth test, so a scalar at depth 0 ends the walk at once.
  // For [1,{"a":2}] the depth goes 1, 2, 1, 0. Brackets inside strings are not counted, because
  // skipString consumes them.
  void skipValue() {
    std::size_t depth = 0;
    do {
      switch (s_[i_]) {
        case '"':
          skipString();
          continue;
        case '{':
        case '[':
          ++depth;
          break;
        case '}':
        case ']':
          --depth;
          break;
        case 't':
        case 'n':
          i_ += 4;
          continue;
        case 'f':
          i_ += 5;
          continue;
        default:
          if (isNumberChar(s_[i_])) {
            readNumber();
            continue;
          }
          break;  // white space, ',' and ':' inside a container
      }
      ++i_;
    } while (depth > 0);
  }

 private:
  std::uint32_t hex4(std::size_t at) const {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v * 16 + hexValue(s_[at + k]);
    return v;
  }

  bool hasHexEscapeAt(std::size_t at) const {
    if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return false;
    for (std::size_t k = 2; k < 6; ++k) {
      const char c = s_[at + k];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
        return false;
      }
    }
    return true;
  }

  // Starts on the backslash and leaves the cursor after the whole escape, or after both halves of
  // a surrogate pair.
  void readEscape(std::string& out) {
    const char e = s_[i_ + 1];
    i_ += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'u':
        break;
      default:  // '"', '\\', '/'
        out.push_back(e);
        return;
    }
    char32_t cp = hex4(i_);
    i_ += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // Only a high surrogate directly followed by an escaped low one makes
      // a character; the escape after a lone one is read on its own.
      if (cp <= 0xDBFF && hasHexEscapeAt(i_)) {
        const char32_t low = hex4(i_ + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i_ += 6;
          detail::appendUtf8(out, cp);
          return;
        }
      }
      out.append(detail::kReplacement);
      return;
    }
    detail::appendUtf8(out, cp);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// JSON kind named by the first byte of a value.
std::string_view kindOf(char c) {
  switch (c) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Only string and integer fields reach the mismatch message, so the default stands for String;
// time fields report through timeError.
std::string_view typeName(FieldType t) {
  switch (t) {
    case FieldType::Uint64:
      return "uint64";
    case FieldType::Int64:
      return "int64";
    default:
      return "string";
  }
}

// An exact match wins over one that differs in case, wherever the two stand in the schema. The
// second pass runs only when the first finds nothing. The result points into the schema, or is
// null for an unknown key.
const Field* findField(const RecordSchema& schema, std::string_view key) {
  for (const Field& f : schema.fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : schema.fields) {
    if (base::equalsIgnoreCase(f.key, key)) return &f;
  }
  return nullptr;
}

// Accepts plain integer literals only: 1.0 and 1e3 are refused although their values are whole. A
// number outside the range of Int fails as well, such as 18446744073709551616 for uint64.
template <class Int>
bool parseInteger(std::string_view literal, Int& out) {
  for (char c : literal) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  if constexpr (std::is_unsigned_v<Int>) {
    if (!literal.empty() && literal[0] == '-') return false;  // not even "-0"
  }
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// `raw` is the JSON source text with its own quotes, which are escaped here: the value "x" is
// shown as "\"x\"".
base::Error timeError(std::string_view raw) {
  std::string msg = "parsing time \"";
  for (char c : raw) {
    if (c == '"' || c == '\\') msg.push_back('\\');
    msg.push_back(c);
  }
  msg += "\" as RFC 3339";
  return base::Error(std::move(msg));
}

// Reads the value under the cursor into one field. Returns a time error,
// which ends the reading; kind errors go to `kindError` if it is still empty.
base::Error readField(Cursor& cur, const RecordSchema& schema, const Field& field, void* record,
                      base::Error& kindError, std::string& scratch) {
  const char first = cur.peek();
  const std::size_t start = cur.pos();
  // The casts below trust field.type to match the object at this address; nothing checks it.
  void* at = field.at(record);
  // Keeps only the first mismatch. The value must still be consumed by the caller, since this
  // touches no cursor state.
  const auto mismatch = [&](std::string_view kind) {
    if (!kindError) {
      std::string msg = "json: cannot unmarshal ";
      msg += kind;
      msg += " into field ";
      msg += schema.name;
      msg.push_back('.');
      msg += field.key;
      msg += " of type ";
      msg += typeName(field.type);
      kindError = base::Error(std::move(msg));
    }
  };

  if (first == 'n') {
    cur.skip(4);
    if (field.type == FieldType::OptionalTime) {
      static_cast<std::optional<base::Time>*>(at)->reset();
    }
    // For other field types null changes nothing: the field keeps the value it had, and no error
    // is raised.
    return {};
  }

  switch (field.type) {
    case FieldType::String:
      if (first == '"') {
        auto& s = *static_cast<std::string*>(at);
        // readString appends, so the old text has to go first; with a repeated key the last string
        // stands.
        s.clear();
        cur.readString(s);
      } else {
        cur.skipValue();
        mismatch(kindOf(first));
      }
      return {};

    case FieldType::Uint64:
    case FieldType::Int64: {
      if (first != '-' && (first < '0' || first > '9')) {
        cur.skipValue();
        mismatch(kindOf(first));
        return {};
      }
      const std::string_view literal = cur.readNumber();
      bool ok;
      if (field.type == FieldType::Uint64) {
        std::uint64_t v;
        ok = parseInteger(literal, v);
        if (ok) *static_cast<std::uint64_t*>(at) = v;
      } else {
        std::int64_t v;
        ok = parseInteger(literal, v);
        if (ok) *static_cast<std::int64_t*>(at) = v;
      }
      // The literal is already consumed and the field left untouched; the message names the number
      // itself, as in "number 1.5".
      if (!ok) {
        std::string kind = "number ";
        kind += literal;
        mismatch(kind);
      }
      return {};
    }

    case FieldType::Time:
    case FieldType::OptionalTime: {
      std::optional<base::Time> t;
      if (first == '"') {
        scratch.clear();
        cur.readString(scratch);
        t = base::parseRfc3339(scratch);
      } else {
        cur.skipValue();
      }
      // A value that is not a string and a string that does not parse both leave `t` empty, so
      // they share one error.
      if (!t) return timeError(cur.slice(start));
      if (field.type == FieldType::Time) {
        *static_cast<base::Time*>(at) = *t;
      } else {
        *static_cast<std::optional<base::Time>*>(at) = *t;
      }
      return {};
    }
  }
  return {};
}

std::string wholeValueError(std::string_view kind, std::string_view target) {
  std::string msg = "json: cannot unmarshal ";
  msg += kind;
  msg += " into value of type ";
  msg += target;
  return msg;
}

}  // namespace

base::Error decodeRecord(std::string_view text, const RecordSchema& schema, void* record) {
  std::size_t end;
  // The whole value is checked before any field is written, so a syntax error leaves the record
  // untouched.
  if (base::Error err = scanValue(text, end)) return err;
  Cursor cur(text.substr(0, end));
  cur.skipSpace();
  const char first = cur.peek();
  // A top-level null succeeds and leaves the record as it was.
  if (first == 'n') return {};
  if (first != '{') return base::Error(wholeValueError(kindOf(first), schema.name));

  base::Error kindError;
  std::string key, scratch;
  cur.skip(1);
  cur.skipSpace();
  while (cur.peek() != '}') {
    key.clear();
    cur.readString(key);
    cur.skipSpace();
    cur.skip(1);  // ':'
    cur.skipSpace();
    if (const Field* field = findField(schema, key)) {
      // A time error returns at once, even ahead of a kind error noted earlier; fields read before
      // it stay written.
      if (base::Error err = readField(cur, schema, *field, record, kindError, scratch)) {
        return err;
      }
    } else {
      cur.skipValue();
    }
    cur.skipSpace();
    if (cur.peek() == ',') {
      cur.skip(1);
      cur.skipSpace();
    }
  }
  return kindError;
}

// Members are added to what `out` already holds, and equal keys are overwritten; only a top-level
// null empties the map. A value of the wrong kind is reported after the other members have been
// read, while a null member is no error and gives an empty text.
base::Error decodeStringMap(std::string_view text, StringMap& out) {
  std::size_t end;
  if (base::Error err = scanValue(text, end)) return err;
  Cursor cur(text.substr(0, end));
  cur.skipSpace();
  const char first = cur.peek();
  if (first == 'n') {
    out.clear();
    return {};
  }
  if (first != '{') return base::Error(wholeValueError(kindOf(first), "string map"));

  base::Error kindError;
  std::string key;
  cur.skip(1);
  cur.skipSpace();
  while (cur.peek() != '}') {
    key.clear();
    cur.readString(key);
    cur.skipSpace();
    cur.skip(1);  // ':'
    cur.skipSpace();
    // Every member gets an entry; a value that is not a text leaves it empty.
    std::string& value = out.insert_or_assign(key, std::string()).first->second;
    const char c = cur.peek();
    if (c == '"') {
      cur.readString(value);
    } else {
      cur.skipValue();
      if (c != 'n' && !kindError) {
        kindError = base::Error(wholeValueError(kindOf(c), "string"));
      }
    }
    cur.skipSpace();
    if (cur.peek() == ',') {
      cur.skip(1);
      cur.skipSpace();
    }
  }
  return kindError;
}

struct ValueFramer::Impl {
  Scanner scanner;
  // Continuation bytes still wanted after an offending byte that starts a
  // multi-byte character, so the error can show the whole character.
  int pendingTail = 0;
};

ValueFramer::ValueFramer() : impl_(std::make_unique<Impl>()) {}
// Defined here because Impl is complete only in this file, and destroying it needs the full type.
ValueFramer::~ValueFramer() = default;

// Returns how many bytes of the chunk belong to the value or to its offending character; the rest
// is left to the caller. Once done, further calls take nothing.
std::size_t ValueFramer::feed(std::string_view chunk) {
  Impl& s = *impl_;
  std::size_t taken = 0;
  if (s.scanner.status() == Scanner::Status::More) {
    taken = s.scanner.feed(chunk);
    if (s.scanner.status() == Scanner::Status::Error && !s.scanner.depthExceeded()) {
      const auto c = static_cast<unsigned char>(chunk[taken - 1]);
      // The lead byte tells how many bytes should follow: 0xE2 asks for two. A depth error is left
      // out because its message shows no character.
      s.pendingTail = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    }
  }
  while (s.pendingTail > 0 && taken < chunk.size()) {
    const auto c = static_cast<unsigned char>(chunk[taken]);
    // The character is broken off: this byte is not taken, and the waiting ends.
    if ((c & 0xC0) != 0x80) {
      s.pendingTail = 0;
      break;
    }
    ++taken;
    --s.pendingTail;
  }
  return taken;
}

// True after an error as well as after a complete value. While tail bytes are awaited it stays
// false, since they may come in the next chunk.
bool ValueFramer::done() const {
  return impl_->scanner.status() != Scanner::Status::More && impl_->pendingTail == 0;
}

}  // namespace json
