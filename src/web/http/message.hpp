#pragma once

// The request and response seen by middleware and handlers. Both are
// interfaces: the server implements them over a connection, the middleware
// wraps the response, and tests may supply their own.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/body_source.hpp"
#include "base/change_queue.hpp"
#include "base/error.hpp"

namespace web {

struct TakenConnection;  // web/http/taken_connection.hpp
struct KeptBody;         // web/http/kept_body.hpp

// Header fields in the order they were set; names compare ignoring ASCII case.
// What the server reads from a field (is it framing, may it go on the wire
// as it stands) is found when the field is set; a field slot keeps its text
// from answer to answer, so an answer that sets the same fields as the last
// one copies and checks nothing again.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  // The fields the server reads itself.
  enum class Kind : std::uint8_t {
    other,
    contentLength,
    transferEncoding,
    connection,
    date,
    contentType,
  };
  struct Shape {
    Kind kind = Kind::other;
    bool token = false;  // the name is a token
    bool clean = false;  // the value holds no CR or LF
  };

  void set(std::string_view name, std::string_view value);  // replaces every field of that name
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  void clear();  // keeps the room and the text the fields had
  bool has(std::string_view name) const;
  std::string_view get(std::string_view name) const;  // first value, empty when absent
  std::span<const Field> fields() const { return {fields_.data(), size_}; }
  // Each field's shape, in the order of fields().
  std::span<const Shape> shapes() const { return {shapes_.data(), size_}; }

 private:
  std::size_t find(std::string_view name, std::size_t from) const;
  void putName(std::size_t at, std::string_view name);
  void putValue(std::size_t at, std::string_view value);
  void append(std::string_view name, std::string_view value);
  void eraseFrom(std::size_t from, std::string_view name);

  // The first size_ are the fields; the others keep their room for the next answer.
  std::vector<Field> fields_;
  std::vector<Shape> shapes_;
  std::size_t size_ = 0;
};

// Sets the Content-Length of `body` as the whole body.
void setKeptLength(Headers& headers, const KeptBody& body);

using base::BodyRead;

class Request : public base::BodySource {
 public:
  virtual ~Request() = default;

  virtual std::string_view method() const = 0;
  // The request target exactly as sent: path and query, escapes undecoded.
  virtual std::string_view target() const = 0;
  // The percent-decoded path, without the query.
  virtual std::string_view path() const = 0;
  // The query as sent, without the "?"; empty when none.
  virtual std::string_view rawQuery() const = 0;
  virtual bool hasQuery() const = 0;     // the target holds a "?"
  virtual unsigned version() const = 0;  // 10 for HTTP/1.0, 11 for HTTP/1.1

  // Header access by name, ignoring ASCII case. header(): the first field's
  // value, empty when absent; headerValues(): every field of that name.
  virtual std::string_view header(std::string_view name) const = 0;
  virtual bool hasHeader(std::string_view name) const = 0;
  virtual std::vector<std::string_view> headerValues(std::string_view name) const = 0;

  // The request arrived with a body (a non-zero Content-Length, or chunked).
  virtual bool hasBody() const = 0;
  // Reads the next bytes of the (de-chunked) body into `buffer`.
  boost::asio::awaitable<BodyRead> readSome(std::span<char> buffer) override = 0;
  // Awaits `work`, which the client's leaving (its connection closed or
  // reset) cancels while it runs; true when it did. For a handler that waits
  // on something else for long, so that it learns that nobody waits for its
  // answer any more. The client is watched only once the work has gone on
  // for a while (quick work costs nothing) and the body has been read to its
  // end; bytes of a next request that arrive meanwhile are kept for it. The
  // default, for requests that cannot tell, just awaits the work.
  virtual boost::asio::awaitable<bool> untilClientLeaves(boost::asio::awaitable<void> work);
  // The client's IP address as text ("127.0.0.1", "::1"); empty when unknown.
  virtual std::string remoteAddress() const { return {}; }

  // Left by a stage for the later ones, reset for each request: the state
  // of the process's queue of file events after a look at it made once the
  // request had arrived (base::ChangeQueue); odd when no look was made.
  std::uint64_t looked = base::ChangeQueue::kNoLook;
};

class Response {
 public:
  virtual ~Response() = default;

  // Changes to the header fields count until the head has been written.
  virtual Headers& headers() = 0;
  // The first status set is the one sent; a later one is reported on
  // standard error as superfluous and ignored.
  virtual void setStatus(int status) = 0;
  // Appends body bytes. The head goes out with the first bytes that leave
  // (status 200 when none was set; the content type sniffed from the body
  // when none was set). Returns the failure of the connection, if any.
  virtual boost::asio::awaitable<base::Error> write(std::string_view bytes) = 0;
  // Appends a kept body, as write() does with its bytes, for a response that
  // may hold on to it until it is sent rather than copy it. Its content type
  // stands in for the sniffed one. The default writes its bytes.
  virtual boost::asio::awaitable<base::Error> writeKept(std::shared_ptr<const KeptBody> body);
  // Answers with a kept body as the whole body: sets its Content-Length,
  // writes it as writeKept() does and flushes. The default does just that.
  virtual boost::asio::awaitable<base::Error> answerKept(std::shared_ptr<const KeptBody> body);
  // Sends the head and what is buffered now.
  virtual boost::asio::awaitable<base::Error> flush() = 0;
  // For a body that broke off: when the handler ends, what it wrote goes out
  // without the body's end and the connection ends, so that the client can
  // tell the answer is incomplete (RFC 9112 8) instead of taking a part for
  // the whole.
  virtual void breakOff() = 0;
  // Takes the raw connection over from the server; the response must not be
  // used afterwards. Fails when this response cannot give its connection up.
  virtual std::pair<std::unique_ptr<TakenConnection>, base::Error> takeOver() = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

// The rest of a chain of stages after one of them.
using Next = std::function<boost::asio::awaitable<void>()>;
// A stage of a chain: answers the request itself or passes it on to `next`.
using Stage = std::function<boost::asio::awaitable<void>(Request&, Response&, const Next&)>;

}  // namespace web
