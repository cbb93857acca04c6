// The JSON reader: every input is read as a Controller, a Device, a Service
// and a text-to-text map, and framed as a request body would be.
//
// Properties: reading never throws; every error text is one of the
// documented forms, naming a real field with its real type; syntax is
// judged as Boost.JSON judges it (once lone surrogates, which the reader
// turns into U+FFFD, and exponents too large for a double, which it reads,
// are taken out); a value read is written and read back to the same record;
// the framer never takes more than it is fed, takes the same bytes in
// whatever chunks they come, and reading only the bytes it took gives the
// same record and error as reading the whole input. The depth limit is
// checked at start-up with the same properties (see LLVMFuzzerInitialize).

#include <boost/json/parse.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"
#include "model/controller.hpp"
#include "model/device.hpp"
#include "model/service.hpp"

namespace {

std::string_view gInput;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "json_fuzz: %s\n  input (%zu bytes): \"%.*s\"\n", what.c_str(),
               gInput.size(), static_cast<int>(std::min<std::size_t>(gInput.size(), 4000)),
               gInput.data());
  std::abort();
}

struct FieldInfo {
  std::string_view key;
  std::string_view type;  // "string", "uint64", "int64" or "time"
};

struct Kind {
  std::string_view name;  // in whole-value errors
  std::vector<FieldInfo> fields;
  bool map = false;
};

const Kind kController{"Controller",
                       {{"ID", "uint64"},
                        {"CreatedAt", "time"},
                        {"UpdatedAt", "time"},
                        {"DeletedAt", "time"},
                        {"cid", "string"},
                        {"cname", "string"},
                        {"key", "string"}}};
const Kind kDevice{"Device",
                   {{"ID", "uint64"},
                    {"CreatedAt", "time"},
                    {"UpdatedAt", "time"},
                    {"DeletedAt", "time"},
                    {"did", "string"},
                    {"dname", "string"},
                    {"type", "string"},
                    {"cid", "string"},
                    {"sid", "string"},
                    {"sname", "string"}}};
const Kind kService{"Service",
                    {{"ID", "uint64"},
                     {"CreatedAt", "time"},
                     {"UpdatedAt", "time"},
                     {"DeletedAt", "time"},
                     {"sname", "string"},
                     {"sid", "string"},
                     {"ndevs", "int64"},
                     {"Addr", "string"}}};
const Kind kMap{"string map", {}, true};

bool isSyntaxError(std::string_view e) {
  return e == "EOF" || e == "unexpected EOF" || e == "exceeded max depth" ||
         e.starts_with("invalid character ");
}

bool isJsonNumber(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// 'c' as the errors show the offending byte.
bool isQuotedChar(std::string_view q) {
  if (q.size() < 3 || q.front() != '\'' || q.back() != '\'') return false;
  const std::string_view in = q.substr(1, q.size() - 2);
  static constexpr std::string_view escapes[] = {"\\'", "\\\\", "\\a", "\\b", "\\f",
                                                 "\\n", "\\r",  "\\t", "\\v"};
  for (std::string_view e : escapes) {
    if (in == e) return true;
  }
  if (in.size() == 4 && in.starts_with("\\x")) {
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (!hex(in[2]) || !hex(in[3])) return false;
    const unsigned v = static_cast<unsigned>(std::stoul(std::string(in.substr(2)), nullptr, 16));
    // Only bytes that have no other form.
    return (v < 0x20 || v == 0x7f || v >= 0x80) && v != '\a' && v != '\b' && v != '\f' &&
           v != '\n' && v != '\r' && v != '\t' && v != '\v';
  }
  if (in.size() == 1) {
    const auto c = static_cast<unsigned char>(in[0]);
    return c >= 0x20 && c < 0x7f && c != '\'' && c != '\\';
  }
  char32_t cp;
  return json::detail::decodeUtf8(in, cp) == in.size() && cp >= 0x80;
}

bool isContext(std::string_view c) {
  static constexpr std::string_view contexts[] = {
      "looking for beginning of value",
      "looking for beginning of object key string",
      "after object key",
      "after object key:value pair",
      "after array element",
      "in string literal",
      "in string escape code",
      "in numeric literal",
  };
  for (std::string_view k : contexts) {
    if (c == k) return true;
  }
  for (std::string_view lit : {"true", "false", "null"}) {
    for (std::size_t i = 1; i < lit.size(); ++i) {
      if (c == "in literal " + std::string(lit) + " (expecting '" + lit[i] + "')") return true;
    }
  }
  return false;
}

bool fitsInteger(std::string_view literal, std::string_view type) {
  if (literal.find_first_of(".eE") != std::string_view::npos) return false;
  const char* end = literal.data() + literal.size();
  if (type == "uint64") {
    if (literal.starts_with('-')) return false;
    std::uint64_t v;
    const auto r = std::from_chars(literal.data(), end, v);
    return r.ec == std::errc() && r.ptr == end;
  }
  std::int64_t v;
  const auto r = std::from_chars(literal.data(), end, v);
  return r.ec == std::errc() && r.ptr == end;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex4(std::string_view s) {
  return static_cast<unsigned>(std::stoul(std::string(s.substr(0, 4)), nullptr, 16));
}

// The text with every \u escape of a lone surrogate made \ufffd, which is
// what the reader makes of it (Boost.JSON refuses lone surrogates), and
// every exponent made 1.
std::string withoutLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      out.push_back(c);
      // An exponent's digits become "1": Boost.JSON refuses exponents too
      // large for a double, the reader reads any number.
      if ((c == 'e' || c == 'E') && i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9') {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) out.push_back(text[j++]);
        const std::size_t from = j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j > from) out.push_back('1');
        i = j - 1;
      }
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    const auto unicodeAt = [&](std::size_t at) {
      return at + 6 <= text.size() && text[at] == '\\' && text[at + 1] == 'u' &&
             isHex(text[at + 2]) && isHex(text[at + 3]) && isHex(text[at + 4]) &&
             isHex(text[at + 5]);
    };
    if (!unicodeAt(i)) {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    const unsigned cp = hex4(text.substr(i + 2));
    if (cp >= 0xD800 && cp <= 0xDBFF && unicodeAt(i + 6)) {
      const unsigned low = hex4(text.substr(i + 8));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    out.append(cp >= 0xD800 && cp <= 0xDFFF ? std::string_view("\\ufffd") : text.substr(i, 6));
    i += 5;
  }
  return out;
}

// Boost.JSON's judgement of the syntax.
boost::system::error_code boostParse(std::string_view text) {
  const std::string fixed = withoutLoneSurrogates(text);
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::parse(boost::json::string_view(fixed.data(), fixed.size()), ec, {}, opt);
  return ec;
}

bool validJsonText(std::string_view text) { return !boostParse(text); }

void checkErrorText(std::string_view e, const Kind& kind) {
  if (e.empty() || e == "EOF" || e == "unexpected EOF" || e == "exceeded max depth") return;
  if (e.starts_with("invalid character ")) {
    const std::string_view rest = e.substr(18);
    // The quoted byte may itself be a quote or a space: find the context.
    for (std::size_t q = 3; q <= rest.size(); ++q) {
      if (rest[q - 1] != '\'' || q >= rest.size() || rest[q] != ' ') continue;
      if (isQuotedChar(rest.substr(0, q)) && isContext(rest.substr(q + 1))) return;
    }
    fail("malformed syntax error \"" + std::string(e) + "\"");
  }
  constexpr std::string_view unmarshal = "json: cannot unmarshal ";
  if (e.starts_with(unmarshal)) {
    std::string_view rest = e.substr(unmarshal.size());
    static constexpr std::string_view kinds[] = {"string", "number", "object", "array", "bool"};
    for (std::string_view k : kinds) {
      // Whole value: "KIND into value of type T".
      const std::string whole = std::string(k) + " into value of type ";
      if (rest.starts_with(whole)) {
        const std::string_view target = rest.substr(whole.size());
        if (target == kind.name && k != "object") return;
        if (kind.map && target == "string" && k != "string") return;
      }
    }
    if (kind.map) fail("malformed map error \"" + std::string(e) + "\"");
    // Field: "KIND into field R.KEY of type T".
    const std::size_t into = rest.find(" into field ");
    if (into == std::string_view::npos) fail("malformed kind error \"" + std::string(e) + "\"");
    const std::string_view what = rest.substr(0, into);
    for (const FieldInfo& f : kind.fields) {
      if (f.type == "time") continue;
      const std::string tail = " into field " + std::string(kind.name) + "." + std::string(f.key) +
                               " of type " + std::string(f.type);
      if (rest.substr(into) != tail) continue;
      bool kindOk = false;
      for (std::string_view k : kinds) {
        if (what == k && k != (f.type == "string" ? "string" : "number")) kindOk = true;
      }
      if (f.type != "string" && what.starts_with("number ")) {
        const std::string_view literal = what.substr(7);
        kindOk = isJsonNumber(literal) && !fitsInteger(literal, f.type);
      }
      if (kindOk) return;
    }
    fail("kind error naming no such field or kind \"" + std::string(e) + "\"");
  }
  constexpr std::string_view timePrefix = "parsing time \"";
  constexpr std::string_view timeSuffix = "\" as RFC 3339";
  if (!kind.map && e.starts_with(timePrefix) && e.ends_with(timeSuffix) &&
      e.size() >= timePrefix.size() + timeSuffix.size()) {
    const std::string_view quoted =
        e.substr(timePrefix.size(), e.size() - timePrefix.size() - timeSuffix.size());
    std::string raw;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      if (quoted[i] == '\\') {
        if (i + 1 == quoted.size() || (quoted[i + 1] != '"' && quoted[i + 1] != '\\')) {
          fail("time error with a bad escape \"" + std::string(e) + "\"");
        }
        ++i;
      } else if (quoted[i] == '"') {
        fail("time error with an unescaped quote \"" + std::string(e) + "\"");
      }
      raw.push_back(quoted[i]);
    }
    if (!validJsonText(raw)) fail("time error quoting no JSON value \"" + std::string(e) + "\"");
    return;
  }
  fail("undocumented error text \"" + std::string(e) + "\"");
}

template <class Record>
std::string jsonOf(const Record& r) {
  std::string out;
  model::appendJson(out, r);
  return out;
}

std::string jsonOf(const json::StringMap& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out.push_back(',');
    json::appendKey(out, k);
    json::appendString(out, v);
  }
  out.push_back('}');
  return out;
}

base::Error decodeAny(std::string_view text, model::Controller& r) {
  return model::decode(text, r);
}
base::Error decodeAny(std::string_view text, model::Device& r) { return model::decode(text, r); }
base::Error decodeAny(std::string_view text, model::Service& r) { return model::decode(text, r); }
base::Error decodeAny(std::string_view text, json::StringMap& r) {
  return json::decodeStringMap(text, r);
}

struct Outcome {
  std::string error;
  std::string value;  // the record as written after reading
};

template <class Record>
Outcome read(std::string_view text) {
  Record r{};
  base::Error e;
  try {
    e = decodeAny(text, r);
  } catch (const std::exception& ex) {
    fail(std::string("reading threw: ") + ex.what());
  }
  return {e.text(), jsonOf(r)};
}

template <class Record>
Outcome checkKind(std::string_view input, std::size_t framed, const Kind& kind) {
  const Outcome whole = read<Record>(input);
  checkErrorText(whole.error, kind);
  const Outcome prefix = read<Record>(input.substr(0, framed));
  if (prefix.error != whole.error || prefix.value != whole.value) {
    fail(std::string(kind.name) + ": the framed bytes read differently: \"" + prefix.error +
         "\" / \"" + whole.error + "\"");
  }
  if (whole.error.empty() || !isSyntaxError(whole.error)) {
    // A value was read: written out, it reads back the same.
    const Outcome again = read<Record>(whole.value);
    if (!again.error.empty() || again.value != whole.value) {
      fail(std::string(kind.name) + ": written form does not read back: " + whole.value + " / \"" +
           again.error + "\"");
    }
  }
  return whole;
}

// Every property for one input; returns the error text of reading it as
// a map.
std::string checkInput(std::string_view input) {
  gInput = input;
  const std::size_t size = input.size();

  json::ValueFramer framer;
  const std::size_t framed = framer.feed(input);
  if (framed > size) fail("framer took more than it was fed");
  if (!framer.done() && framed != size) fail("framer stopped early without being done");
  if (framer.done() && framer.feed(input.substr(framed)) != 0) fail("framer took bytes after done");

  // The same bytes in chunks whose sizes come from the input itself.
  {
    json::ValueFramer chunked;
    std::size_t pos = 0, taken = 0;
    std::uint32_t seed = static_cast<std::uint32_t>(size) * 2654435761u;
    while (pos < size && !chunked.done()) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t n = std::min<std::size_t>(size - pos, 1 + (seed >> 16) % 7);
      const std::size_t used = chunked.feed(input.substr(pos, n));
      if (used > n) fail("framer took more than a chunk");
      taken += used;
      if (used < n && !chunked.done()) fail("framer left part of a chunk without being done");
      pos += n;
    }
    if (taken != framed || chunked.done() != framer.done()) {
      fail("framing in chunks took " + std::to_string(taken) + " bytes, at once " +
           std::to_string(framed));
    }
  }

  // Syntax as Boost.JSON sees it, on the bytes of the value.
  const Outcome asMap = checkKind<json::StringMap>(input, framed, kMap);
  const bool oursValid = !isSyntaxError(asMap.error);
  const std::string_view value = input.substr(0, framed);
  const boost::system::error_code ec = boostParse(value);
  if (oursValid && ec) fail("read as valid, Boost.JSON says " + ec.message());
  if (!oursValid && !ec) fail("Boost.JSON reads a value the reader refuses: " + asMap.error);

  checkKind<model::Controller>(input, framed, kController);
  checkKind<model::Device>(input, framed, kDevice);
  checkKind<model::Service>(input, framed, kService);
  return asMap.error;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

}  // namespace

// The depth limit needs ten thousand bytes and more; such inputs would
// slow every later input down, so the limit is checked here, once, with the
// same properties, rather than left to the mutations.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {repeat("[", 10000) + repeat("]", 10000),
       "json: cannot unmarshal array into value of type string map"},
      {repeat("[", 10001) + repeat("]", 10001), "exceeded max depth"},
      {repeat("{\"a\":", 10000) + "1" + repeat("}", 10000),
       "json: cannot unmarshal object into value of type string"},
      {repeat("{\"a\":", 10001) + "1" + repeat("}", 10001), "exceeded max depth"},
      {"{\"a\":" + repeat("[{\"b\":", 4999) + "[]" + repeat("}]", 4999) + "}",
       "json: cannot unmarshal array into value of type string"},
      {"{\"a\":" + repeat("[{\"b\":", 5000) + "[]" + repeat("}]", 5000) + "}",
       "exceeded max depth"},
      {repeat("[", 10000), "unexpected EOF"},
      {repeat("[", 10000) + "x", "invalid character 'x' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    const std::string error = checkInput(c.text);
    if (error != c.error) fail("depth case read as \"" + error + "\", not \"" + c.error + "\"");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
