#pragma once

// A body read piece by piece. The request a handler reads and the answer a
// forward relays are both one, so the forwarding client, which streams one
// into the other, needs no HTTP server types.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>

#include "base/error.hpp"

namespace base {

struct BodyRead {
  std::size_t size = 0;  // 0 with no error: the body has ended
  Error error;
};

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the next bytes of the body into `buffer`.
  virtual boost::asio::awaitable<BodyRead> readSome(std::span<char> buffer) = 0;
};

}  // namespace base
