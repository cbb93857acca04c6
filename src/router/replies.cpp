#include "router/replies.hpp"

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
  co_return co_await w.write(json);
}

}  // namespace router
