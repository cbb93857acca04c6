#pragma once

// The reply conventions shared by the handlers.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "web/http/message.hpp"

namespace router {

// Access-Control-Allow-Origin and -Methods, set before anything is written.
void setCors(web::Response& w);

// Status and the error's text as the whole body, no line break added.
boost::asio::awaitable<void> errorReply(web::Response& w, int status, std::string_view text);

// A JSON text (the writer's form, escapes included) followed by one line
// break, which is appended to `json`. The reply is sent whole at once, so
// what the handler does next (a broadcast) never holds it back. Returns the
// writer's failure.
boost::asio::awaitable<base::Error> jsonReply(web::Response& w, std::string& json);

// A body sent whole at once, with its Content-Length, as jsonReply does.
boost::asio::awaitable<base::Error> wholeReply(web::Response& w, std::string_view body);
// The same for a kept body, which is sent from where it lies.
boost::asio::awaitable<base::Error> wholeReply(web::Response& w,
                                               std::shared_ptr<const web::KeptBody> body);

// A status with an empty body, sent at once.
boost::asio::awaitable<base::Error> emptyReply(web::Response& w, int status);

}  // namespace router
