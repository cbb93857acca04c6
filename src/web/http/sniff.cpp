#include "web/http/sniff.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace web {

namespace {

constexpr std::size_t kSniffLen = 512;

using Bytes = std::string_view;

std::uint8_t at(Bytes s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

bool isWhitespace(std::uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

std::size_t skipWhitespace(Bytes s) {
  std::size_t i = 0;
  while (i < s.size() && isWhitespace(at(s, i))) ++i;
  return i;
}

// `pattern` and `mask` are of equal length; a 0x00 mask byte matches anything.
bool masked(Bytes s, Bytes pattern, Bytes mask) {
  if (s.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((at(s, i) & at(mask, i)) != at(pattern, i)) return false;
  }
  return true;
}

bool exact(Bytes s, Bytes pattern) { return s.substr(0, pattern.size()) == pattern; }

struct Exact {
  Bytes pattern;
  std::string_view type;
};

struct Masked {
  Bytes pattern;
  Bytes mask;
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// HTML openers, matched case-insensitively after leading white space and
// followed by a tag-terminating byte (space or '>').
constexpr Bytes kHtmlTags[] = {"<!DOCTYPE HTML"sv,
                               "<HTML"sv,
                               "<HEAD"sv,
                               "<SCRIPT"sv,
                               "<IFRAME"sv,
                               "<H1"sv,
                               "<DIV"sv,
                               "<FONT"sv,
                               "<TABLE"sv,
                               "<A"sv,
                               "<STYLE"sv,
                               "<TITLE"sv,
                               "<B"sv,
                               "<BODY"sv,
                               "<BR"sv,
                               "<P"sv,
                               "<!--"sv};

bool htmlTag(Bytes s, Bytes tag) {
  if (s.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    std::uint8_t b = at(s, i);
    const std::uint8_t t = at(tag, i);
    if (t >= 'A' && t <= 'Z') b &= 0xDF;
    if (b != t) return false;
  }
  const std::uint8_t end = at(s, tag.size());
  return end == 0x20 || end == 0x3E;
}

// Byte-order marks: four bytes of input are required, the last ones free.
constexpr Masked kBoms[] = {
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
};

constexpr Masked kImages[] = {
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
};

constexpr Masked kAudioVideo[] = {
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// No embedded-OpenType row: its signature is two bytes at offset 34 after
// anything at all, so it would turn ordinary text replies into font files.
constexpr Exact kFonts[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"}, {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},      {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
};

// RAR's signature is "Rar!" then 1A 07 and the format version.
constexpr Exact kArchives[] = {
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
};

std::uint32_t bigEndian32(Bytes s, std::size_t i) {
  return std::uint32_t{at(s, i)} << 24 | std::uint32_t{at(s, i + 1)} << 16 |
         std::uint32_t{at(s, i + 2)} << 8 | std::uint32_t{at(s, i + 3)};
}

// An ISO base media file whose ftyp box names an mp4 brand.
bool isMp4(Bytes s) {
  if (s.size() < 12) return false;
  const std::uint32_t boxSize = bigEndian32(s, 0);
  if (s.size() < boxSize || boxSize % 4 != 0) return false;
  if (s.substr(4, 4) != "ftyp") return false;
  if (s.substr(8, 3) == "mp4") return true;
  // Compatible brands follow the major brand and minor version.
  for (std::size_t read = 16; read < boxSize; read += 4) {
    if (s.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// Length in bytes of the EBML variable-size integer starting at s[i].
std::size_t vintSize(Bytes s, std::size_t i) {
  std::uint8_t mask = 0x80;
  std::size_t size = 1;
  while (size < 8 && i < s.size() && (at(s, i) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// An EBML header whose DocType element (42 82) within the first 38 bytes
// says "webm", possibly after zero padding.
bool isWebm(Bytes s) {
  if (!exact(s, "\x1A\x45\xDF\xA3"sv)) return false;
  for (std::size_t iter = 4; iter < s.size() && iter < 38; ++iter) {
    if (iter + 1 >= s.size() || at(s, iter) != 0x42 || at(s, iter + 1) != 0x82) continue;
    iter += 2;
    if (iter >= s.size()) return false;
    iter += vintSize(s, iter);
    if (iter >= s.size()) return false;
    std::size_t k = iter;
    while (k < s.size() && at(s, k) == 0x00) ++k;
    if (exact(s.substr(k), "webm"sv)) return true;
  }
  return false;
}

bool isBinaryByte(std::uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Every binary byte is below 0x20, so eight bytes at a time are passed over
// unless one of them is: a reply with a body of text is sniffed on every
// forward, and this scan was most of it.
bool hasBinaryByte(Bytes s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, sizeof word);
    // Nonzero exactly when a byte of the word is below 0x20.
    if (((word - 0x20 * kOnes) & ~word & 0x80 * kOnes) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k) {
      if (isBinaryByte(at(s, k))) return true;
    }
  }
  for (; i < s.size(); ++i) {
    if (isBinaryByte(at(s, i))) return true;
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view firstBytes) {
  const Bytes s = firstBytes.substr(0, kSniffLen);

  const Bytes trimmed = s.substr(skipWhitespace(s));
  for (Bytes tag : kHtmlTags) {
    if (htmlTag(trimmed, tag)) return kHtml;
  }
  if (exact(trimmed, "<?xml"sv)) return kXml;
  if (exact(s, "%PDF-"sv)) return "application/pdf";
  if (exact(s, "%!PS-Adobe-"sv)) return "application/postscript";

  for (const Masked& m : kBoms) {
    if (masked(s, m.pattern, m.mask)) return m.type;
  }
  for (const Masked& m : kImages) {
    if (masked(s, m.pattern, m.mask)) return m.type;
  }
  for (const Masked& m : kAudioVideo) {
    if (masked(s, m.pattern, m.mask)) return m.type;
  }
  if (isMp4(s)) return "video/mp4";
  if (isWebm(s)) return "video/webm";
  for (const Exact& e : kFonts) {
    if (exact(s, e.pattern)) return e.type;
  }
  for (const Exact& e : kArchives) {
    if (exact(s, e.pattern)) return e.type;
  }

  return hasBinaryByte(s) ? kBinary : kText;
}

}  // namespace web
