// The forward: the proxy from the environment, one request on a pooled or
// new connection, and the redirects that follow.

#include "web/client/client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <memory>
#include <string>

#include "web/client/common.hpp"
#include "web/client/dial.hpp"
#include "web/client/exchange.hpp"
#include "web/client/pool.hpp"
#include "web/client/url.hpp"

namespace web {
namespace {

using namespace client_detail;
using tcp = asio::ip::tcp;

bool validMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

const client_detail::ProxySettings& proxySettings() {
  static const client_detail::ProxySettings settings = [] {
    auto env = [](const char* upper, const char* lower) -> std::string_view {
      const char* v = std::getenv(upper);
      if (v == nullptr || *v == '\0') v = std::getenv(lower);
      return v == nullptr ? std::string_view() : std::string_view(v);
    };
    return client_detail::proxySettingsFrom(env("HTTP_PROXY", "http_proxy"),
                                            env("NO_PROXY", "no_proxy"));
  }();
  return settings;
}

struct Trip {
  std::unique_ptr<Answer> answer;
  std::string cause;
};

// RFC 9110 9.2.2: what may be sent again without the caller's say.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

// One request and its answer's head, on an idle connection when there is
// one. The service may close a parked connection just as the request goes
// out on it, and then no answer arrives: an idempotent request without a
// body (a body cannot be read twice) is sent again once on a new connection.
asio::awaitable<Trip> roundTrip(const Url& url, std::string_view method, base::BodySource* body) {
  auto ex = co_await asio::this_coro::executor;
  const client_detail::ProxySettings& proxy = proxySettings();
  bool viaProxy =
      proxy.configured &&
      !client_detail::bypassesProxy(url.host, url.port.empty() ? std::string_view("80") : url.port,
                                    proxy.noProxy);
  if (viaProxy && !proxy.error.empty()) co_return Trip{nullptr, proxy.error};
  const Url& peer = viaProxy ? proxy.url : url;
  std::string key = viaProxy ? "proxy " + peer.hostPort() : peer.hostPort();
  bool isHead = method == "HEAD";
  const bool mayRepeat = body == nullptr && idempotent(method);
  std::string head = requestHead(url, method, viaProxy, body != nullptr, !isHead);

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Conn> conn = attempt == 0 ? pool().take(key, ex) : nullptr;
    const bool reused = conn != nullptr;
    if (!reused) {
      Dialed dialed = co_await dial(peer);
      if (!dialed.cause.empty()) {
        co_return Trip{nullptr, viaProxy ? "proxyconnect tcp: " + dialed.cause : dialed.cause};
      }
      conn = std::make_shared<Conn>(std::move(dialed.socket));
      conn->key = key;
      conn->v6 = dialed.v6;
    }
    auto answer = std::make_unique<Answer>(std::move(conn));
    bool answerBegun = false;
    std::string cause = co_await answer->send(head, body, isHead, answerBegun);
    if (cause.empty()) co_return Trip{std::move(answer), {}};
    if (!(reused && mayRepeat && !answerBegun)) co_return Trip{nullptr, std::move(cause)};
  }
  co_return Trip{nullptr, "EOF"};  // not reached: the second attempt always returns
}

}  // namespace

asio::awaitable<std::pair<std::unique_ptr<ClientAnswer>, base::Error>> forward(
    std::string_view method, std::string_view target, base::BodySource* body) {
  using Result = std::pair<std::unique_ptr<ClientAnswer>, base::Error>;
  Url url;
  std::string reason;
  if (!client_detail::parseUrl(target, url, reason)) {
    co_return Result{nullptr, base::Error("parse " + quoted(target) + ": " + reason)};
  }
  // Errors name the method of the first request, as the caller sent it.
  auto fail = [method](const Url& u, const std::string& cause) {
    return Result{nullptr, base::Error(client_detail::methodWord(method) + " " + quoted(u.text) +
                                       ": " + cause)};
  };
  std::string current(method);
  if (!validMethod(current)) co_return fail(url, "invalid method " + quoted(current));

  base::BodySource* sending = body;
  for (int requests = 1;; ++requests) {
    if (url.scheme != "http")
      co_return fail(url, "unsupported protocol scheme " + quoted(url.scheme));
    if (url.host.empty()) co_return fail(url, "http: no Host in request URL");

    Trip trip = co_await roundTrip(url, current, sending);
    if (!trip.answer) co_return fail(url, trip.cause);
    std::unique_ptr<Answer> answer = std::move(trip.answer);

    int status = answer->status();
    std::string_view location = answer->location();
    bool follow = false;
    std::string failure;
    if (status == 301 || status == 302 || status == 303) {
      if (location.empty()) failure = std::to_string(status) + " response missing Location header";
      follow = true;
      if (current != "GET" && current != "HEAD") current = "GET";
      sending = nullptr;
    } else if ((status == 307 || status == 308) && !location.empty() && sending == nullptr) {
      follow = true;
    }
    if (!follow) co_return Result{std::move(answer), base::Error()};

    Url next;
    if (failure.empty() && !client_detail::resolveLocation(url, location, next, reason)) {
      failure = "failed to parse Location header " + quoted(location) + ": " + reason;
    }
    const bool tooMany = failure.empty() && requests >= kMaxRequests;
    if (!failure.empty() || tooMany) {
      // The body may still be on its way up: it stops before the caller
      // hears of the failure.
      co_await answer->finish();
      if (tooMany) co_return fail(next, "stopped after 10 redirects");
      co_return fail(url, failure);
    }
    co_await answer->discard();
    co_await answer->finish();
    answer.reset();
    url = std::move(next);
  }
}

}  // namespace web
