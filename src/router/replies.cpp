/*
 * Puts replies together in the order a response needs: status and headers before the body, then a
 * flush where the reply must leave at once. Failures to write or flush go back to the caller,
 * except in errorReply, which drops them.
 */
#include "router/replies.hpp"

#include <string>
#include <utility>

#include "web/http/kept_body.hpp"

namespace router {

void setCors(web::Response& w) {
  auto& h = w.headers();
  h.set("Access-Control-Allow-Origin", "*");
  h.set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE");
}

boost::asio::awaitable<void> errorReply(web::Response& w, int status, std::string_view text) {
  w.setStatus(status);
  co_await w.write(text);
}

boost::asio::awaitable<base::Error> jsonReply(web::Response& w, std::string& json) {
  json += '\n';
  co_return co_await wholeReply(w, json);
}

// `body` is a view used across the awaits, so the caller keeps its bytes alive until the reply is
// finished; a failed write skips the flush.
boost::asio::awaitable<base::Error> wholeReply(web::Response& w, std::string_view body) {
  w.headers().set("Content-Length", std::to_string(body.size()));
  if (auto err = co_await w.write(body)) co_return err;
  co_return co_await w.flush();
}

// Not a coroutine: the response's answer is awaited by the caller itself.
boost::asio::awaitable<base::Error> wholeReply(web::Response& w,
                                               std::shared_ptr<const web::KeptBody> body) {
  return w.answerKept(std::move(body));
}

boost::asio::awaitable<base::Error> emptyReply(web::Response& w, int status) {
  w.headers().set("Content-Length", "0");
  w.setStatus(status);
  co_return co_await w.flush();
}

}  // namespace router
