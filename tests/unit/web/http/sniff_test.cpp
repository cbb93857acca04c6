/*
 * Runs a table of response bodies through web::sniffContentType and compares the type it returns
 * with the expected one. Each SniffCase becomes its own test through the parameterized fixture
 * Sniff, so a failure carries the name of the body that caused it. The table covers signatures,
 * near misses of those signatures, the text or binary fallback, and the limit on how many bytes
 * are looked at. The small builders ahead of the table assemble bodies whose length fields or
 * repetition would be awkward to write as literals.
 */
#include "web/http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* name;
  // A std::string and not a C string, since many bodies hold NUL bytes. Those literals need the s
  // suffix: without it the conversion from const char* would stop at the first NUL and shorten the
  // body.
  std::string body;
  const char* type;
};

class Sniff : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Sniff, ContentType) {
  EXPECT_EQ(web::sniffContentType(GetParam().body), std::string_view(GetParam().type));
}

// Also the expected answer for bodies that match no signature and hold no binary byte, including
// an empty one.
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

// An EBML header with the given DocType.
std::string ebml(const std::string& docType) {
  // The byte before the DocType is its length as a one-byte EBML size, marked by the top bit:
  // "webm" has 4 characters and gives 0x84. This form only suits names shorter than 127 bytes.
  return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82"s +
         static_cast<char>(0x80 | docType.size()) + docType;
}

std::string mp4(const std::string& major, const std::string& compatible) {
  // The literal is split before "ftyp" because f is a hex digit and would otherwise be read as
  // part of the \x00 escape. The AIFF and AVI bodies in the table are split for the same reason.
  std::string box =
      "\x00\x00\x00\x00"
      "ftyp"s +
      major + "\x00\x00\x02\x00"s + compatible;
  // The box size is a big-endian 32-bit number at the front, and only its lowest byte is filled
  // in, so the box must stay under 256 bytes. With "mp42" and no compatible brands it is 4 + 4 + 4
  // + 4 = 16; three compatible brands make it 28.
  box[3] = static_cast<char>(box.size());
  return box;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(piece);
  return out;
}

// The last argument turns each name into a test name, so names must be unique and purely
// alphanumeric. The word cases rely on exact lengths: after 15 letters the binary byte sits at
// index 15, the end of the second word, and after 16 it opens the third. The nine-byte piece with
// line ends drifts by one position per word. At the limit, 509 spaces plus "<p>" fill exactly 512
// bytes and count as HTML, while 510 push the ">" outside.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sniff,
    ::testing::Values(
        // JSON and error replies.
        SniffCase{"Empty", "", kText}, SniffCase{"JsonArray", "[]\n", kText},
        SniffCase{"JsonObject", "{\"a\":1}\n", kText},
        SniffCase{"JsonRecords",
                  "[{\"ID\":1,\"CreatedAt\":\"2021-06-01T14:03:09.5+09:00\",\"cname\":\"LP\"}]\n",
                  kText},
        SniffCase{"ErrorText", "record not found", kText},
        SniffCase{"Utf8Text", "caf\xC3\xA9 \xE2\x82\xAC", kText},
        SniffCase{"TextWithTabsAndEscape", "a\tb\r\nc\x1B[0m", kText},
        // HTML.
        SniffCase{"Doctype", "<!DOCTYPE html><html></html>", kHtml},
        SniffCase{"DoctypeOther", "<!DOCTYPE svg>", kText},
        SniffCase{"DoctypeSpace", "<!DOCTYPE HTML >", kHtml},
        SniffCase{"HtmlLower", "<html><body>", kHtml}, SniffCase{"HtmlMixedCase", "<HtMl>", kHtml},
        SniffCase{"LeadingWhitespace", " \t\r\n\x0C<head>", kHtml},
        SniffCase{"ScriptSpace", "<script src=x>", kHtml},
        SniffCase{"Anchor", "<a href=\"/js/\">Found</a>.\n", kHtml},
        SniffCase{"Bold", "<b>x</b>", kHtml}, SniffCase{"Paragraph", "<p>", kHtml},
        SniffCase{"Break", "<br>", kHtml}, SniffCase{"Comment", "<!-- x -->", kHtml},
        SniffCase{"CommentNoTerminator", "<!--x-->", kText},
        SniffCase{"TagWithoutTerminator", "<html", kText}, SniffCase{"UnknownTag", "<abbr>", kText},
        SniffCase{"TagNotFirst", "x<html>", kText}, SniffCase{"H1", "<h1>Title</h1>", kHtml},
        SniffCase{"H2", "<h2>Title</h2>", kText},
        // XML, PDF, PostScript.
        SniffCase{"Xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"XmlLeadingSpace", "\n <?xml", "text/xml; charset=utf-8"},
        SniffCase{"XmlUpperCase", "<?XML", kText},
        SniffCase{"Pdf", "%PDF-1.7\n", "application/pdf"},
        SniffCase{"PdfLeadingSpace", " %PDF-1.7", kText},
        SniffCase{"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
        // Byte-order marks.
        SniffCase{"Utf16Be", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16Le", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf8Bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
        SniffCase{"Utf16BeTooShort", "\xFE\xFF", kText},
        // Images.
        SniffCase{"Png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
        SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        SniffCase{"Gif87", "GIF87a\x01\x00"s, "image/gif"},
        SniffCase{"Gif89", "GIF89a\x01\x00"s, "image/gif"},
        SniffCase{"Bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
        SniffCase{"Ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        SniffCase{"Cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        SniffCase{"Webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        // Audio and video.
        SniffCase{"Aiff",
                  "FORM\x00\x00\x10\x00"
                  "AIFFCOMM"s,
                  "audio/aiff"},
        SniffCase{"Mp3Id3", "ID3\x03\x00\x00\x00"s, "audio/mpeg"},
        SniffCase{"Ogg", "OggS\x00\x02"s, "application/ogg"},
        SniffCase{"Midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        SniffCase{"Avi",
                  "RIFF\x00\x10\x00\x00"
                  "AVI LIST"s,
                  "video/avi"},
        SniffCase{"Wave", "RIFF\x00\x10\x00\x00WAVEfmt "s, "audio/wave"},
        SniffCase{"Mp4MajorBrand", mp4("mp42", ""), "video/mp4"},
        SniffCase{"Mp4CompatibleBrand", mp4("isom", "iso2avc1mp41"), "video/mp4"},
        SniffCase{"FtypWithoutMp4Brand", mp4("qt  ", "qt  "), kBinary},
        SniffCase{"Webm", ebml("webm"), "video/webm"},
        SniffCase{"MatroskaIsNotWebm", ebml("matroska"), kBinary},
        // Fonts.
        SniffCase{"Woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
        SniffCase{"Woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
        SniffCase{"TrueType", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
        SniffCase{"OpenType", "OTTO\x00\x0A"s, "font/otf"},
        SniffCase{"Collection", "ttcf\x00\x01"s, "font/collection"},
        // Archives.
        SniffCase{"Gzip", "\x1F\x8B\x08\x00\x00\x00\x00\x00"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        SniffCase{"Rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        SniffCase{"Rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        // Binary data bytes.
        SniffCase{"Nul", "abc\x00"s, kBinary}, SniffCase{"VerticalTab", "a\x0B", kBinary},
        SniffCase{"UnitSeparator", "a\x1F", kBinary}, SniffCase{"Byte0E", "a\x0E", kBinary},
        SniffCase{"FormFeedIsText", "a\x0C", kText},
        // Bytes are looked at eight at a time: a binary byte in any place of
        // a word, text with a line end in every word, and high bytes.
        SniffCase{"BinaryLastOfAWord", std::string(15, 'a') + "\x01"s, kBinary},
        SniffCase{"BinaryFirstOfAWord", std::string(16, 'a') + "\x1F" + std::string(20, 'a'),
                  kBinary},
        SniffCase{"BinaryInTheTail", std::string(21, 'a') + "\x1C"s, kBinary},
        SniffCase{"LineEndsInEveryWord", repeat("ab\tcd\r\nef", 40), kText},
        SniffCase{"HighBytesAreText", repeat("\x80\x9F\xA0\xFF\xC3\xA9\x1B!", 20), kText},
        // Only the first 512 bytes count.
        SniffCase{"BinaryAfter512", std::string(512, 'a') + "\x00"s, kText},
        SniffCase{"BinaryAt511", std::string(511, 'a') + "\x00"s, kBinary},
        SniffCase{"HtmlAfterLongWhitespace", std::string(510, ' ') + "<p>", kText},
        SniffCase{"HtmlJustWithin512", std::string(509, ' ') + "<p>", kHtml}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
