#pragma once

// The forwarding HTTP client: one process-wide client with a pool of idle
// connections, redirects, the proxy from the environment, gzip decoding.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/body_source.hpp"
#include "base/error.hpp"

namespace web {

// An answer whose status and headers have arrived; its body is read with
// readSome (gzip already decoded) while the request's body may still be on
// its way up. Destroying it releases the connection: to the pool when the
// exchange ended cleanly, closed otherwise.
class ClientAnswer : public base::BodySource {
 public:
  virtual int status() const = 0;
  // The body's length as the service declared it (Content-Length), if it
  // did: for an answer to HEAD, the length a GET would have had.
  virtual std::optional<std::uint64_t> declaredLength() const = 0;
  // Called, and awaited, each time a read of the body is about to wait for
  // the service: what came so far can be passed on first.
  virtual void beforeWaiting(std::function<boost::asio::awaitable<void>()> call) = 0;
  // Ends the sending of the request's body if it is still going on (the
  // service has answered and takes no more of it) and waits until it has
  // stopped reading that body. Call it before releasing the answer to a
  // request with a body.
  virtual boost::asio::awaitable<void> finish() = 0;
};

// Sends `method` to `target` ("http://" + address + remainder). The body, if
// `body` is not null, is read from it and sent chunked. Fails with the
// system's texts: `parse "TARGET": REASON` when the target is no URL, and
// `Method "URL": CAUSE` when the exchange fails.
boost::asio::awaitable<std::pair<std::unique_ptr<ClientAnswer>, base::Error>> forward(
    std::string_view method, std::string_view target, base::BodySource* body);

}  // namespace web
