/*
 * Puts the operator lock in front of a handler and decides, request by request, whether that
 * handler runs. The stage first reduces a request to the few values the decision needs, then turns
 * those into a verdict without touching the response; an open or granted request goes on to the
 * wrapped handler, while the rest are answered here with 401 or 403. Apart from the shared lock
 * object nothing is kept between requests. Two further wrappers put framing and sandbox policies
 * on an answer before its handler runs.
 */
#include "router/access.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.hpp"
#include "router/removal.hpp"
#include "router/replies.hpp"
#include "web/http/path.hpp"

namespace router {

namespace {

struct MethodPath {
  std::string_view method;
  std::string_view path;
};

// Matched as exact pairs, so a method opens nothing but itself: POST /devices is open while GET
// /devices is locked, and HEAD /healthz needs its own entry beside GET.
constexpr std::array kOpenRequests{
    MethodPath{"POST", "/controllers"}, MethodPath{"POST", "/devices"},
    MethodPath{"GET", "/healthz"},      MethodPath{"HEAD", "/healthz"},
    MethodPath{"POST", "/session"},     MethodPath{"DELETE", "/session"},
};

constexpr std::array kCorsRoutes{
    MethodPath{"GET", "/controllers"}, MethodPath{"POST", "/controllers"},
    MethodPath{"GET", "/services"},    MethodPath{"GET", "/devices"},
    MethodPath{"PUT", "/devices"},     MethodPath{"OPTIONS", "/devices"},
};

template <std::size_t N>
bool listed(const std::array<MethodPath, N>& list, std::string_view method, std::string_view path) {
  return std::any_of(list.begin(), list.end(), [&](const MethodPath& entry) {
    return entry.method == method && entry.path == path;
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

boost::asio::awaitable<void> refuse(const Presented& request, web::Response& response,
                                    Verdict verdict) {
  // The headers go in before errorReply, which produces the answer; a page of another origin can
  // then read the refusal and not just see a failed request.
  if (routeHasCors(request.method, request.path)) setCors(response);
  if (verdict == Verdict::ForeignOrigin) {
    co_await errorReply(response, 403, "forbidden");
    co_return;
  }
  // HTTP requires a 401 to name the scheme it expects. The 403 above has returned by now, since
  // its session was live and a new credential is not what it lacks.
  response.headers().set("WWW-Authenticate", "Bearer");
  co_await errorReply(response, 401, "unauthorized");
}

boost::asio::awaitable<void> guard(OperatorLock& lock, const web::Handler& next,
                                   web::Request& request, web::Response& response) {
  // Owns the text that presented.path points into, so it has to stay in this coroutine until
  // refuse has finished with the path.
  std::string clean;
  const Presented presented = presentedBy(request, clean);
  const Verdict verdict = judge(lock, presented, LockClock::now());
  if (verdict == Verdict::Open || verdict == Verdict::Granted) {
    co_await next(request, response);
    co_return;
  }
  co_await refuse(presented, response, verdict);
}

}  // namespace

bool isOpenRequest(std::string_view method, std::string_view path) {
  return listed(kOpenRequests, method, path);
}

bool routeHasCors(std::string_view method, std::string_view path) {
  if (listed(kCorsRoutes, method, path)) return true;
  // The removals: one record below its collection.
  return (method == "DELETE" || method == "OPTIONS") &&
         (cutRecordId(path, "/devices/") || cutRecordId(path, "/controllers/"));
}

std::optional<std::string_view> bearerCredential(std::string_view authorization) {
  constexpr std::string_view scheme = "Bearer";
  const std::string_view value = trim(authorization);
  // A size above 6 makes value[6] below a valid read. "bearer  abc" passes in any letter case and
  // yields "abc"; a bare "Bearer" stops here, and "Bearerabc" stops at the next check because
  // value[6] is 'a'.
  if (value.size() <= scheme.size() || !base::equalsIgnoreCase(value.substr(0, 6), scheme)) {
    return std::nullopt;
  }
  if (value[6] != ' ' && value[6] != '\t') return std::nullopt;
  const std::string_view credential = trim(value.substr(6));
  if (credential.empty()) return std::nullopt;
  return credential;
}

// Splits each line at ';' and each pair at its first '=', so a value may itself contain '='. From
// `a=1; ym_session="x"` the name ym_session gives x. Duplicates are all kept, in order, and the
// results are views into the caller's lines.
std::vector<std::string_view> cookieValues(const std::vector<std::string_view>& lines,
                                           std::string_view name) {
  std::vector<std::string_view> out;
  for (std::string_view line : lines) {
    while (!line.empty()) {
      const std::size_t semi = line.find(';');
      const std::string_view pair = trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = trim(pair.substr(eq + 1));
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      out.push_back(value);
    }
  }
  return out;
}

bool originIsHost(std::string_view origin, std::string_view host) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) {
    return false;
  }
  return base::equalsIgnoreCase(authority, host);
}

Presented presentedBy(const web::Request& request, std::string& cleanPath) {
  cleanPath = web::cleanPath(request.path());
  Presented p;
  p.method = request.method();
  p.path = cleanPath;
  // An absent header stays nullopt, which judge treats differently from one that is present but
  // empty.
  if (request.hasHeader("Authorization")) p.authorization = request.header("Authorization");
  p.sessionIds = cookieValues(request.headerValues("Cookie"), kSessionCookie);
  if (request.hasHeader("Origin")) p.origin = request.header("Origin");
  p.host = request.header("Host");
  return p;
}

Verdict judge(OperatorLock& lock, const Presented& request, LockClock::time_point now) {
  // Comes before any credential is looked at, so a stale or wrong one cannot block an open request
  // such as the sign-in.
  if (isOpenRequest(request.method, request.path)) return Verdict::Open;
  // A header of another scheme, or an empty one, also ends here as Unauthorized; the session
  // cookies are then not consulted.
  if (request.authorization) {
    const auto credential = bearerCredential(*request.authorization);
    return credential && sameSecret(lock.token, *credential) ? Verdict::Granted
                                                             : Verdict::Unauthorized;
  }
  bool live = false;
  // use stands left of || so that it runs for each id, even after one has proved live; a dead id
  // following a live one leaves live true.
  for (std::string_view id : request.sessionIds) live = lock.sessions.use(id, now) || live;
  if (!live) return Verdict::Unauthorized;
  // The cookie goes with every request the browser makes here, whichever
  // page asks for it: only this host's own pages may use it.
  if (request.origin && !originIsHost(*request.origin, request.host)) return Verdict::ForeignOrigin;
  return Verdict::Granted;
}

web::Handler lockedBy(std::shared_ptr<OperatorLock> lock, web::Handler next) {
  return [lock = std::move(lock), next = std::move(next)](web::Request& request,
                                                          web::Response& response) {
    // guard receives references into this closure, so the handler object must outlive the
    // awaitable it returns.
    return guard(*lock, next, request, response);
  };
}

web::Handler unframed(web::Handler next) {
  return [next = std::move(next)](web::Request& request, web::Response& response) {
    response.headers().set("X-Frame-Options", "DENY");
    response.headers().set("Content-Security-Policy", kUnframedPolicy);
    return next(request, response);
  };
}

web::Handler sandboxed(web::Handler next) {
  return [next = std::move(next)](web::Request& request, web::Response& response) {
    // Both this policy and the unframed one contain frame-ancestors 'none', so framing stays
    // refused whichever of the two an answer carries.
    response.headers().set("Content-Security-Policy", kSandboxedPolicy);
    return next(request, response);
  };
}

}  // namespace router
