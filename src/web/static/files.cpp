/*
 * Answers GET and HEAD requests from a directory tree and hands the rest to the next stage. serve
 * filters by method and known-missing names without opening anything; serveEntry opens the entry,
 * redirects directories that lack a trailing slash or falls back to their index.html; serveFile
 * weighs the conditional headers, settles type, status and length, and then sends the body.
 * Headers and status have to be complete before the first body byte is written. A File held in
 * serveEntry's frame keeps the descriptor open until the answer is done, while absent_ is shared
 * by all requests.
 */
#include "web/static/files.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/offload.hpp"
#include "web/http/path.hpp"
#include "web/http/sniff.hpp"
#include "web/static/absent.hpp"
#include "web/static/mime.hpp"

namespace web {

namespace {

constexpr std::size_t kChunk = 32 * 1024;
constexpr std::size_t kSniffBytes = 512;

// Sole owner of a descriptor, with -1 meaning none. Declaring the moves removes the copies, and a
// moved-from File is left at -1, so one descriptor is closed once.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep nothing.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~File() { reset(); }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Opens `name` for reading and reads its status. Opening does not wait (a
// FIFO placed in the directory must not hold the I/O thread); only regular
// files and directories are served. `missing`: set when no such name exists.
bool openEntry(const std::string& name, File& file, struct stat& st, bool* missing = nullptr) {
  // O_NONBLOCK makes opening a FIFO for reading return at once; the type check below then turns it
  // away.
  File f(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // ENOTDIR counts as missing too: "/a.txt/b" names nothing when a.txt is a regular file. Other
  // failures, such as a permission error, leave the flag unset, so the caller does not record the
  // name as absent.
  if (!f && missing != nullptr) *missing = errno == ENOENT || errno == ENOTDIR;
  if (!f || ::fstat(f.fd(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  // The caller's File changes on success alone, whereas st may already have been overwritten when
  // false is returned. Assigning also closes whatever the caller's File held before.
  file = std::move(f);
  return true;
}

// Reads up to `size` bytes at `offset`, fewer only at the end of the file.
ssize_t readAt(int fd, char* buffer, std::size_t size, std::int64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // An error after some bytes have arrived yields those bytes; -1 means that nothing was read at
    // all. A caller that goes on from the later offset meets the error there.
    if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

boost::asio::awaitable<ssize_t> readAtOffloaded(int fd, char* buffer, std::size_t size,
                                                std::int64_t offset) {
  // The lambda copies the descriptor number and the pointer, not what they refer to. The caller
  // must keep the file open and the buffer alive until the await finishes.
  co_return co_await base::offload([=] { return readAt(fd, buffer, size, offset); });
}

// Quotes are escaped as well as angle brackets because the result is placed inside a double-quoted
// href attribute.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Gives 32 lowercase hex digits from 16 bytes, high half first, so 0xA7 becomes "a7". Hex digits
// need no quoting in the Content-Type parameter.
std::string randomBoundary() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Any unlikely-to-collide value does; the parts are not secret.
    auto seed = reinterpret_cast<std::uintptr_t>(&bytes) ^ static_cast<std::uintptr_t>(::getpid());
    for (auto& b : bytes) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// The header names the last byte inclusively, hence the -1: start 0 and length 500 of 1200 give
// "bytes 0-499/1200". The length must be at least 1, which parseRange ensures for the ranges it
// keeps.
std::string contentRange(const ByteRange& r, std::int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// Builds the delimiter and headers ahead of one part. The line break before a later delimiter ends
// the previous part's data, so the first part goes without it. serveFile calls this once to count
// bytes and again to send them; both calls need the same arguments or Content-Length will be
// wrong.
std::string partHead(const std::string& boundary, bool first, const ByteRange& r, std::int64_t size,
                     std::string_view contentType) {
  std::string head;
  if (!first) head += "\r\n";
  head.append("--").append(boundary).append("\r\n");
  head.append("Content-Range: ").append(contentRange(r, size)).append("\r\n");
  head.append("Content-Type: ").append(contentType).append("\r\n\r\n");
  return head;
}

std::string multipartTail(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

// Outcome of one conditional header. None means that it is absent or, for the date headers,
// unreadable, and so has no say; what True and False lead to is decided in serveFile.
enum class Cond { None, True, False };

// True when some member of the comma-separated list is "*".
bool listHasStar(std::string_view list) {
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Files are answered without an entity tag, so a tag list can only ever be
// met by "*" (the file exists).
Cond checkIfMatch(const Request& request) {
  // Presence is tested apart from the value, so an If-Match that is present but empty fails the
  // condition and does not count as absent.
  if (!request.hasHeader("If-Match")) return Cond::None;
  return listHasStar(request.header("If-Match")) ? Cond::True : Cond::False;
}

Cond checkIfUnmodifiedSince(const Request& request, std::int64_t mtime) {
  auto since = parseHttpDate(request.header("If-Unmodified-Since"));
  if (!since) return Cond::None;
  // Both sides are whole seconds, so a client that sends back the Last-Modified it was given
  // compares equal and passes.
  return mtime <= *since ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(const Request& request) {
  if (!request.hasHeader("If-None-Match")) return Cond::None;
  // The sense is inverted against If-Match: "*" asks for an answer only if nothing exists, and the
  // file does, so the condition is False. A list of tags matches nothing here and is True.
  return listHasStar(request.header("If-None-Match")) ? Cond::False : Cond::True;
}

Cond checkIfModifiedSince(const Request& request, std::int64_t mtime) {
  auto since = parseHttpDate(request.header("If-Modified-Since"));
  if (!since) return Cond::None;
  return mtime <= *since ? Cond::False : Cond::True;
}

// If-Range holds either an entity tag (never ours) or the date the client's
// copy was last modified.
Cond checkIfRange(const Request& request, std::int64_t mtime) {
  std::string_view value = request.header("If-Range");
  if (value.empty()) return Cond::None;
  if (value.front() == '"' || value.starts_with("W/")) return Cond::False;
  auto date = parseHttpDate(value);
  // The date must be equal, not merely later, since a partial answer is joined to the client's
  // copy and has to come from the same state of the file. An unreadable date also gives False,
  // which leads to the whole file.
  return date && *date == mtime ? Cond::True : Cond::False;
}

// Writes through the response and flushes every kChunk bytes, so a large
// answer never piles up in the server's buffer.
class BodyWriter {
 public:
  explicit BodyWriter(Response& response) : response_(response) {}

  boost::asio::awaitable<bool> write(std::string_view bytes) {
    base::Error error = co_await response_.write(bytes);
    if (error) co_return false;
    // Counts bytes since the last flush across calls, so multipart headings and file data share
    // one threshold. What remains below kChunk at the end is not flushed here.
    pending_ += bytes.size();
    if (pending_ >= kChunk) {
      pending_ = 0;
      error = co_await response_.flush();
      if (error) co_return false;
    }
    co_return true;
  }

  // Sends one range piece by piece through a buffer that must hold kChunk bytes. A range of 70000
  // bytes is read as 32768, 32768 and 4464 when every read is full; a shorter read simply moves
  // offset and left by what arrived.
  boost::asio::awaitable<bool> copy(int fd, char* buffer, ByteRange range) {
    std::int64_t offset = range.start;
    std::int64_t left = range.length;
    while (left > 0) {
      std::size_t want =
          left < static_cast<std::int64_t>(kChunk) ? static_cast<std::size_t>(left) : kChunk;
      ssize_t got = co_await readAtOffloaded(fd, buffer, want, offset);
      // The file shrank or failed under us: what was promised cannot be sent.
      if (got <= 0) co_return false;
      bool written = co_await write(std::string_view(buffer, static_cast<std::size_t>(got)));
      if (!written) co_return false;
      offset += got;
      left -= got;
    }
    co_return true;
  }

 private:
  Response& response_;
  std::size_t pending_ = 0;
};

// Adds the trailing slash so that relative links in the index page resolve inside the directory:
// from "/docs" a link "a.css" would mean "/a.css", from "/docs/" it means "/docs/a.css".
boost::asio::awaitable<void> redirectToDirectory(Request& request, Response& response) {
  std::string path(request.path());
  path.push_back('/');
  std::string location = escapePath(cleanPath(path));
  Headers& headers = response.headers();
  headers.set("Location", location);
  headers.set("Content-Type", "text/html; charset=utf-8");
  response.setStatus(302);
  const std::string link = "<a href=\"" + htmlEscape(location) + "\">Found</a>.\n\n";
  if (request.method() == "GET") {
    co_await response.write(link);
  } else {
    headers.set("Content-Length", std::to_string(link.size()));  // HEAD: what a GET would send
  }
}

boost::asio::awaitable<void> notModified(Response& response) {
  Headers& headers = response.headers();
  // An earlier stage may have set these headers for a body, and a 304 has none. Last-Modified, set
  // by serveFile before the checks, stays.
  headers.erase("Content-Type");
  headers.erase("Content-Length");
  headers.erase("Content-Encoding");
  response.setStatus(304);
  co_return;
}

boost::asio::awaitable<void> serveFile(Request& request, Response& response, const File& file,
                                       const struct stat& st, std::string_view name) {
  Headers& headers = response.headers();
  const std::int64_t mtime = st.st_mtim.tv_sec;
  const std::int64_t size = st.st_size;
  // Set before the preconditions, so that the 412 and 304 answers carry it too. A time of 0 is
  // treated as unknown and not announced.
  if (mtime != 0) headers.set("Last-Modified", formatHttpDate(mtime));

  // Preconditions in the order of RFC 7232 section 6.
  Cond cond = checkIfMatch(request);
  // The date is consulted only when If-Match is absent; a True from If-Match settles the matter.
  if (cond == Cond::None) cond = checkIfUnmodifiedSince(request, mtime);
  if (cond == Cond::False) {
    response.setStatus(412);
    co_return;
  }
  switch (checkIfNoneMatch(request)) {
    case Cond::False:
      co_await notModified(response);
      co_return;
    // If-Modified-Since counts only without If-None-Match. A tag list there gives True and skips
    // the date, even if the date alone would have led to a 304.
    case Cond::None:
      if (checkIfModifiedSince(request, mtime) == Cond::False) {
        co_await notModified(response);
        co_return;
      }
      break;
    case Cond::True:
      break;
  }
  std::string_view rangeHeader = request.header("Range");
  // Clearing the header makes parseRange report Whole, so a client with an outdated copy receives
  // the full file with status 200.
  if (!rangeHeader.empty() && checkIfRange(request, mtime) == Cond::False) rangeHeader = {};

  // One buffer serves both the sniffing read and the body copy; it is left uninitialised because
  // the code passes on only bytes that a read has filled.
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  std::string contentType;
  // A type set by an earlier stage wins. Otherwise the extension decides, and the file is read for
  // sniffing only when the extension is unknown; a failed read is sniffed as empty content.
  if (headers.has("Content-Type")) {
    contentType = headers.get("Content-Type");
  } else {
    contentType = mimeTypeByExtension(fileExtension(name));
    if (contentType.empty()) {
      ssize_t got = co_await readAtOffloaded(file.fd(), buffer.get(), kSniffBytes, 0);
      contentType = sniffContentType(
          std::string_view(buffer.get(), got > 0 ? static_cast<std::size_t>(got) : 0));
    }
    headers.set("Content-Type", contentType);
  }

  RangeRequest ranges = parseRange(rangeHeader, size);
  // An empty file meets no range; clients that always send one get it whole.
  if (ranges.kind == RangeRequest::Kind::Unsatisfiable && size == 0) {
    ranges.kind = RangeRequest::Kind::Whole;
  }
  if (ranges.kind == RangeRequest::Kind::Unsatisfiable ||
      ranges.kind == RangeRequest::Kind::Invalid) {
    headers.set("Content-Range", "bytes */" + std::to_string(size));
    headers.set("Content-Type", "text/plain; charset=utf-8");
    headers.set("X-Content-Type-Options", "nosniff");
    response.setStatus(416);
    co_await response.write(ranges.kind == RangeRequest::Kind::Invalid
                                ? "invalid range\n"
                                : "invalid range: failed to overlap\n");
    co_return;
  }

  int status = 200;
  std::int64_t sendSize = size;
  std::string boundary;
  // A single range is sent as plain content. The boundary then stays empty, which is how the
  // sending code below tells the two 206 forms apart.
  if (ranges.kind == RangeRequest::Kind::Ranges && ranges.ranges.size() == 1) {
    status = 206;
    sendSize = ranges.ranges[0].length;
    headers.set("Content-Range", contentRange(ranges.ranges[0], size));
  } else if (ranges.kind == RangeRequest::Kind::Ranges) {
    status = 206;
    boundary = randomBoundary();
    sendSize = 0;
    bool first = true;
    // Adds up the multipart body before anything is sent. Ranges of 100 and 50 bytes give 150 plus
    // the two headings and the tail. The sending loop must produce the same pieces in the same
    // order.
    for (const ByteRange& r : ranges.ranges) {
      sendSize += static_cast<std::int64_t>(partHead(boundary, first, r, size, contentType).size());
      sendSize += r.length;
      first = false;
    }
    sendSize += static_cast<std::int64_t>(multipartTail(boundary).size());
    // Replaces the file's own type in the header; contentType keeps that type for the headings of
    // the parts.
    headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  headers.set("Accept-Ranges", "bytes");
  // With a Content-Encoding already set, no length is stated, as the size counted here is that of
  // the stored bytes.
  if (!headers.has("Content-Encoding")) headers.set("Content-Length", std::to_string(sendSize));
  response.setStatus(status);
  if (request.method() == "HEAD") co_return;

  BodyWriter body(response);
  if (boundary.empty()) {
    ByteRange whole = status == 206 ? ranges.ranges[0] : ByteRange{0, size};
    co_await body.copy(file.fd(), buffer.get(), whole);
    co_return;
  }
  bool first = true;
  for (const ByteRange& r : ranges.ranges) {
    const std::string head = partHead(boundary, first, r, size, contentType);
    bool ok = co_await body.write(head);
    if (ok) ok = co_await body.copy(file.fd(), buffer.get(), r);
    // Going on after a failure would put later headings where the client expects file data, so the
    // answer ends here.
    if (!ok) co_return;
    first = false;
  }
  const std::string tail = multipartTail(boundary);
  co_await body.write(tail);
}

}  // namespace

// dir_ is declared before absent_ and so is initialised first; absent_ reads the member because
// the parameter has been moved from.
StaticFiles::StaticFiles(std::string dir, std::shared_ptr<base::ChangeQueue> queue)
    : dir_(std::move(dir)), absent_(std::make_shared<AbsentNames>(dir_, std::move(queue))) {
  // Reads the system's type table now rather than during a request.
  mimeTypeByExtension("html");
}

// Not a coroutine: a request that is no file's (a known missing name) goes
// on to `next` with no frame of this stage's in between.
boost::asio::awaitable<void> StaticFiles::serve(Request& request, Response& response,
                                                const Next& next) const {
  std::string_view method = request.method();
  std::string_view path = request.path();
  // A NUL would cut the name short at the system call.
  if ((method != "GET" && method != "HEAD") || path.find('\0') != std::string_view::npos) {
    return next();
  }
  // The clean rooted form holds no ".." segment, so the name stays inside
  // dir_. A path that is clean already is its own clean form.
  std::string cleaned;
  std::string_view name = path;
  if (!isCleanPath(path)) {
    cleaned = cleanPath(path);
    name = cleaned;
  }
  // "/docs/" and "/docs" are looked up under one name, while "/" stays as it is.
  if (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // The check comes before the open, and its result travels to serveEntry, where remember receives
  // the state seen before the look at the disk.
  const AbsentNames::Check seen = absent_->check(name);
  request.looked = seen.at;
  if (seen.missing) return next();
  // The name is copied because it may point into cleaned, which is gone once this function
  // returns, while the coroutine runs on.
  return serveEntry(request, response, next, std::string(name), seen);
}

boost::asio::awaitable<void> StaticFiles::serveEntry(Request& request, Response& response,
                                                     const Next& next, std::string name,
                                                     AbsentNames::Check seen) const {
  std::string_view path = request.path();
  std::string fullName = dir_ + name;

  File file;
  struct stat st {};
  bool missing = false;
  if (!openEntry(fullName, file, st, &missing)) {
    if (missing) absent_->remember(name, seen);
    co_await next();
    co_return;
  }
  if (S_ISDIR(st.st_mode)) {
    // The request path is tested because serve has already trimmed the slash from name.
    if (!path.ends_with('/')) {
      co_await redirectToDirectory(request, response);
      co_return;
    }
    if (name.size() > 1)
      fullName.push_back('/');
    else
      fullName = dir_ + "/";
    // With dir_ "/srv", the name "/docs" gives "/srv/docs/index.html" and "/" gives
    // "/srv/index.html", without a doubled slash.
    fullName += "index.html";
    // serveFile takes the extension from name, so it must now be that of the index file and not of
    // the directory.
    name = fullName;
    // Success replaces the directory's descriptor and status with those of the index file. No
    // missing flag is passed, so an absent index is not remembered and the directory is looked at
    // again next time.
    if (!openEntry(fullName, file, st) || S_ISDIR(st.st_mode)) {
      co_await next();
      co_return;
    }
  }
  co_await serveFile(request, response, file, st, name);
}

Stage staticFiles(std::string dir, std::shared_ptr<base::ChangeQueue> queue) {
  // Copies of the stage share one StaticFiles and its absent names. The coroutine uses the object
  // through a plain this, so the stage must outlive the answers it has started.
  auto files = std::make_shared<const StaticFiles>(std::move(dir), std::move(queue));
  return [files = std::move(files)](Request& request, Response& response, const Next& next) {
    return files->serve(request, response, next);
  };
}

}  // namespace web
