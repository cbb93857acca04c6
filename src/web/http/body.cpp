#include "web/http/body.hpp"

#include <array>

#include "json/reader.hpp"

namespace web {

boost::asio::awaitable<std::string> readJsonValue(Request& request) {
  std::string value;
  json::ValueFramer framer;
  std::array<char, 4096> chunk;
  // Whatever follows the value stays unread here: the server drains it or
  // closes the connection after the answer.
  while (!framer.done()) {
    const BodyRead read = co_await request.readSome(chunk);
    if (read.error || read.size == 0) break;
    const std::size_t used = framer.feed(std::string_view(chunk.data(), read.size));
    value.append(chunk.data(), used);
  }
  co_return value;
}

}  // namespace web
