#pragma once

// The static room: files under one directory for GET and HEAD, with byte
// ranges and conditional requests, their MIME types, and the pure parsers
// they rely on; a stage in front of the handler that serves the rest.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/message.hpp"
#include "web/static/absent.hpp"

namespace web {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
  enum class Kind {
    Whole,          // no Range, or one in a unit other than bytes: the whole content
    Ranges,         // `ranges` holds the satisfiable ranges, in request order
    Unsatisfiable,  // well formed, but no range overlaps the content
    Invalid,        // a bytes range set that does not parse
  };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> ranges;
};

// At most this many parts are sent for one request.
inline constexpr std::size_t kMaxRanges = 100;

// Reads a Range header value against a content of `size` bytes. Starts past
// the end are dropped; ends past it are cut to it; a suffix longer than the
// content means all of it. Numbers too large for 64 bits saturate. More than
// kMaxRanges parts, or parts longer together than the content, make the
// header ignored (Whole).
RangeRequest parseRange(std::string_view header, std::int64_t size);

// An HTTP date (IMF-fixdate, RFC 850 or asctime form) as seconds since the
// epoch; nullopt when the text is none of them.
std::optional<std::int64_t> parseHttpDate(std::string_view text);
// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::int64_t unixSeconds);

class StaticFiles {
 public:
  // Watches the tree through `queue` when one is given (one of its own else).
  explicit StaticFiles(std::string dir, std::shared_ptr<base::ChangeQueue> queue = nullptr);
  // Answers GET and HEAD for files and directories under the directory;
  // everything else goes on to `next`, with request.looked set to the
  // queue's state after the look made for the request (odd: none made).
  boost::asio::awaitable<void> serve(Request& request, Response& response, const Next& next) const;

 private:
  boost::asio::awaitable<void> serveEntry(Request& request, Response& response, const Next& next,
                                          std::string name, AbsentNames::Check seen) const;

  std::string dir_;
  // Names found missing, not opened again while the tree is unchanged.
  std::shared_ptr<AbsentNames> absent_;
};

// The static files as a stage of the middleware chain (index file
// "index.html"), watching the tree through `queue` when one is given.
Stage staticFiles(std::string dir, std::shared_ptr<base::ChangeQueue> queue = nullptr);

}  // namespace web
