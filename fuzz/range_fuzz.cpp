// Range and conditional headers of the static layer.
//
// The input is read as lines: the first line is the request target, every
// further "Name: value" line a header field; a first byte with its low bit
// set makes the request HEAD. The Range value (or the whole input when there
// is none) also goes through parseRange against several sizes, and every
// line through parseHttpDate.
//
// Properties: ranges lie within the content, are at least one byte long,
// number at most kMaxRanges and together never exceed the content; a date
// read is written back and read again to the same second, agrees with the C
// library and, written in the preferred form, is written back byte for byte;
// the answer of the static stage is consistent with the file: a 200 is the
// whole file, a 206 the requested slices (one part or a well-formed
// multipart body), a 304, 412 or 416 only comes from the header that asks
// for it, and Content-Length is the length of the body a GET gets.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fakes.hpp"
#include "web/http/path.hpp"
#include "web/static/files.hpp"

namespace {

using web::ByteRange;
using web::RangeRequest;
using Kind = RangeRequest::Kind;

constexpr std::int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

struct Files {
  std::string root;
  std::string publicDir;
  std::map<std::string, std::string> content;  // by the name under publicDir
};

Files* files = nullptr;

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& detail = {}) {
  std::fprintf(stderr, "range_fuzz: %s\n  input: \"%.*s\"\n  %s\n", what,
               static_cast<int>(input.size()), input.data(), detail.c_str());
  std::abort();
}

void put(const std::string& name, const std::string& content) {
  std::ofstream(name, std::ios::binary) << content;
  struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  ::utimensat(AT_FDCWD, name.c_str(), times, 0);
}

void checkRanges(std::string_view header, std::int64_t size, std::string_view input) {
  const RangeRequest r = web::parseRange(header, size);
  const std::string where = "size " + std::to_string(size);
  if (r.kind != Kind::Ranges) {
    if (!r.ranges.empty()) fail("ranges given with a kind that has none", input, where);
    return;
  }
  if (r.ranges.empty() || r.ranges.size() > web::kMaxRanges) fail("range count", input, where);
  std::int64_t total = 0;
  for (const ByteRange& b : r.ranges) {
    if (b.start < 0 || b.length < 1 || b.start >= size || b.length > size - b.start) {
      fail("range outside the content", input,
           where + ": " + std::to_string(b.start) + "+" + std::to_string(b.length));
    }
    total += b.length;
    if (total > size) fail("ranges longer together than the content", input, where);
  }
}

void checkDate(std::string_view text, std::string_view input) {
  const auto t = web::parseHttpDate(text);
  if (!t) return;
  const std::string written = web::formatHttpDate(*t);
  if (web::parseHttpDate(written) != t) fail("HTTP date does not read back", input, written);
  // IMF-fixdate with the right day of the week is the written form itself.
  const std::string_view w = written;
  if (text.size() == w.size() && text[3] == ',' && text.substr(0, 3) == w.substr(0, 3) &&
      text.substr(8, 3) == w.substr(8, 3) && text != written) {
    fail("IMF-fixdate not written back as read", input, written);
  }
  if (*t >= 0 && *t < 253402300800) {
    struct tm tm {};
    const time_t tt = static_cast<time_t>(*t);
    ::gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (written != buf)
      fail("HTTP date disagrees with the C library", input, written + " / " + buf);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool has(const web::testing::FakeRequest::Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (web::testing::equalsIgnoreCase(f.first, name)) return true;
  }
  return false;
}

// "bytes A-B/SIZE"
bool parseContentRange(std::string_view v, std::int64_t& a, std::int64_t& b, std::int64_t& size) {
  return std::sscanf(std::string(v).c_str(), "bytes %ld-%ld/%ld", &a, &b, &size) == 3;
}

void checkMultipart(std::string_view body, std::string_view type, const std::string& content,
                    const std::vector<ByteRange>& expected, std::string_view input) {
  constexpr std::string_view prefix = "multipart/byteranges; boundary=";
  if (!type.starts_with(prefix))
    fail("multipart answer without its type", input, std::string(type));
  const std::string boundary(type.substr(prefix.size()));
  std::size_t pos = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string open = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    if (body.substr(pos, open.size()) != open) fail("multipart boundary", input);
    pos += open.size();
    const std::size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) fail("multipart part head", input);
    const std::string_view head = body.substr(pos, headEnd - pos);
    pos = headEnd + 4;
    const std::string want = "Content-Range: bytes " + std::to_string(expected[i].start) + "-" +
                             std::to_string(expected[i].start + expected[i].length - 1) + "/" +
                             std::to_string(content.size());
    if (!head.starts_with(want)) fail("multipart Content-Range", input, std::string(head));
    const auto len = static_cast<std::size_t>(expected[i].length);
    if (body.substr(pos, len) != std::string_view(content).substr(expected[i].start, len)) {
      fail("multipart part bytes", input);
    }
    pos += len;
  }
  if (body.substr(pos) != "\r\n--" + boundary + "--\r\n") fail("multipart tail", input);
}

void checkServe(std::string_view input) {
  if (input.empty()) return;
  const bool head = (static_cast<unsigned char>(input[0]) & 1) != 0;
  std::string_view rest = input.substr(1);
  std::vector<std::string_view> lines;
  while (!rest.empty() && lines.size() < 16) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.empty()) return;
  std::string target(trim(lines[0]));
  if (target.empty() || target[0] != '/') target = "/data.bin";
  web::testing::FakeRequest::Fields fields;
  std::string_view rangeHeader;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(std::string(trim(lines[i].substr(0, colon))),
                        std::string(trim(lines[i].substr(colon + 1))));
  }
  for (const auto& f : fields) {
    if (web::testing::equalsIgnoreCase(f.first, "Range")) {
      rangeHeader = f.second;
      break;
    }
  }
  for (const auto& f : fields) checkDate(f.second, input);

  web::testing::FakeRequest request(head ? "HEAD" : "GET", target, fields);
  web::testing::FakeResponse response;
  const web::StaticFiles stage(files->publicDir);
  bool nextCalled = false;
  const web::Next next = [&nextCalled]() -> boost::asio::awaitable<void> {
    nextCalled = true;
    co_return;
  };
  web::testing::runTask(stage.serve(request, response, next));

  if (nextCalled) {
    if (response.status != 0 || !response.body.empty()) fail("answered and passed on", input);
    return;
  }
  const int status = response.finalStatus();
  // The file the stage serves for this path, as it names it.
  std::string name = web::cleanPath(request.path());
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name == "/" || name == "/sub") {
    if (status == 302) {
      if (request.path().ends_with('/')) fail("302 for a directory named with its slash", input);
      return;
    }
    name += name == "/" ? "index.html" : "/index.html";
  }
  const auto known = files->content.find(name);
  if (known == files->content.end())
    fail("served a file that is not in the directory", input, name);
  const std::string& content = known->second;
  const auto contentSize = static_cast<std::int64_t>(content.size());
  switch (status) {
    case 304:
      if (!has(fields, "If-None-Match") && !has(fields, "If-Modified-Since")) {
        fail("304 without a condition asking for it", input);
      }
      if (!response.body.empty()) fail("304 with a body", input);
      return;
    case 412:
      if (!has(fields, "If-Match") && !has(fields, "If-Unmodified-Since")) {
        fail("412 without a condition asking for it", input);
      }
      if (!response.body.empty()) fail("412 with a body", input);
      return;
    case 416: {
      if (rangeHeader.empty()) fail("416 without a Range", input);
      if (response.sent("Content-Range") != "bytes */" + std::to_string(contentSize)) {
        fail("416 Content-Range", input, std::string(response.sent("Content-Range")));
      }
      return;
    }
    case 200:
    case 206:
      break;
    default:
      fail("unexpected status", input, std::to_string(status));
  }
  std::string expectBody;
  bool lengthKnown = true;
  if (status == 200) {
    expectBody = content;
  } else {
    if (rangeHeader.empty()) fail("206 without a Range", input);
    const RangeRequest r = web::parseRange(rangeHeader, contentSize);
    if (r.kind != Kind::Ranges) fail("206 for a Range that asks for no part", input);
    if (r.ranges.size() == 1) {
      std::int64_t a = 0, b = 0, size = 0;
      if (!parseContentRange(response.sent("Content-Range"), a, b, size) ||
          a != r.ranges[0].start || b != r.ranges[0].start + r.ranges[0].length - 1 ||
          size != contentSize) {
        fail("206 Content-Range", input, std::string(response.sent("Content-Range")));
      }
      expectBody = content.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a + 1));
    } else if (head) {
      lengthKnown = false;  // the parts' heads hold a fresh boundary each time
    } else {
      checkMultipart(response.body, response.sent("Content-Type"), content, r.ranges, input);
      expectBody = response.body;
    }
  }
  // A body written for HEAD is the server's to drop (checked on the wire by
  // request_fuzz); here only a file's bytes must not be read for it.
  if (head && status == 206 && !response.body.empty()) fail("HEAD answer with parts", input);
  if (head && status == 200 && !response.body.empty()) fail("HEAD answer with the file", input);
  if (!head && response.body != expectBody) fail("body is not the file's bytes asked for", input);
  if (lengthKnown && response.sent("Content-Length") != std::to_string(expectBody.size())) {
    fail("Content-Length is not the body's length", input,
         std::string(response.sent("Content-Length")));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  files = new Files;
  char name[] = "/tmp/ym-range-fuzz-XXXXXX";
  if (::mkdtemp(name) == nullptr) std::abort();
  files->root = name;
  files->publicDir = files->root + "/public";
  std::filesystem::create_directories(files->publicDir + "/sub");
  std::string data;
  for (int i = 0; data.size() < 3000; ++i) data += std::to_string(i * 7919 % 1000) + ",";
  data.resize(3000);
  files->content["/data.bin"] = data;
  files->content["/empty.txt"] = "";
  files->content["/sub/index.html"] = "<html>sub</html>\n";
  for (const auto& [name, content] : files->content) put(files->publicDir + name, content);
  put(files->root + "/secret.txt", "outside");
  std::atexit([] { std::filesystem::remove_all(files->root); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view header = input;
  if (const std::size_t at = input.find("Range:"); at != std::string_view::npos) {
    header = trim(input.substr(at + 6, input.find('\n', at) - at - 6));
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const std::int64_t contentSize : {std::int64_t{0}, std::int64_t{1}, std::int64_t{20},
                                         std::int64_t{3000}, std::int64_t{1} << 40, kMax}) {
    checkRanges(header, contentSize, input);
  }
  checkDate(input, input);
  checkServe(input);
  return 0;
}
