#pragma once

// The removal of one stored record, addressed as its collection's path and
// the record's identifier ("/devices/" and a DID): the DELETE itself and the
// browser's preflight for it.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "web/http/message.hpp"

namespace router {

// The identifier when `path` is `collection` (ending in "/") followed by one
// non-empty segment; nothing otherwise.
std::optional<std::string_view> cutRecordId(std::string_view path, std::string_view collection);

// Sets the record's deletion time: a blocking store call.
using Removal = base::Error (*)(const std::string& id);

// DELETE: `remove` with the identifier, then 204 and `broadcast` on the
// notification feed; no live record 404, a store failure 400 with its text.
// OPTIONS: 204. Both with the CORS header pair. The route table sends only
// DELETE and OPTIONS of one segment below the collection here.
boost::asio::awaitable<void> serveRemoval(web::Request& r, web::Response& w,
                                          std::string_view collection, Removal remove,
                                          std::string_view broadcast);

}  // namespace router
