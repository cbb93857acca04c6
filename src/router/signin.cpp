// The browser's sign-in with the operator token, and its sign-out.

#include <string>

#include "json/reader.hpp"
#include "router/access.hpp"
#include "router/handlers.hpp"
#include "router/replies.hpp"
#include "web/http/body.hpp"

namespace asio = boost::asio;

namespace router {

namespace {

// Scripts cannot read the cookie, and other sites' pages never send it.
constexpr std::string_view kCookieAttributes = "; HttpOnly; SameSite=Strict; Path=/";

bool fromAnotherHost(const web::Request& r) {
  return r.hasHeader("Origin") && !originIsHost(r.header("Origin"), r.header("Host"));
}

}  // namespace

asio::awaitable<void> PostSession(web::Request& r, web::Response& w) {
  OperatorLock& lock = *operatorLock;
  // Another site's page could otherwise spend this address's attempts.
  if (fromAnotherHost(r)) {
    co_await errorReply(w, 403, "forbidden");
    co_return;
  }
  const std::string body = co_await web::readJsonValue(r);
  json::StringMap fields;
  if (const base::Error err = json::decodeStringMap(body, fields)) {
    co_await errorReply(w, 400, err.text());
    co_return;
  }
  // Asked only now, right before the token is compared and with no wait in
  // between: attempts whose bodies were held back would otherwise all pass
  // the check before the first of them failed.
  const std::string address = r.remoteAddress();
  if (const auto wait = lock.attempts.refusedFor(address, LockClock::now())) {
    w.headers().set("Retry-After", std::to_string(wait->count()));
    co_await errorReply(w, 429, "too many sign-in attempts");
    co_return;
  }
  const auto token = fields.find("token");
  if (token == fields.end() || !sameSecret(lock.token, token->second)) {
    lock.attempts.failed(address, LockClock::now());
    w.headers().set("WWW-Authenticate", "Bearer");
    co_await errorReply(w, 401, "unauthorized");
    co_return;
  }
  lock.attempts.succeeded(address);
  const std::string id = lock.sessions.create(LockClock::now());
  w.headers().set("Set-Cookie",
                  std::string(kSessionCookie) + "=" + id + std::string(kCookieAttributes));
  w.headers().set("Cache-Control", "no-store");
  co_await emptyReply(w, 204);
}

asio::awaitable<void> DeleteSession(web::Request& r, web::Response& w) {
  const auto ids = cookieValues(r.headerValues("Cookie"), kSessionCookie);
  if (!ids.empty() && fromAnotherHost(r)) {
    co_await errorReply(w, 403, "forbidden");
    co_return;
  }
  for (std::string_view id : ids) operatorLock->sessions.end(id);
  w.headers().set("Set-Cookie", std::string(kSessionCookie) + "=" + std::string(kCookieAttributes) +
                                    "; Max-Age=0");
  co_await emptyReply(w, 204);
}

}  // namespace router
