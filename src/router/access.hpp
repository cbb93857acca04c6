#pragma once

// The operator lock: with an operator token configured, only the
// controllers' requests, the page itself, the sign-in and the health check
// are open; every other request needs the token as a Bearer credential or
// the cookie of a session signed in with it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/sessions.hpp"
#include "web/http/message.hpp"

namespace router {

inline constexpr std::string_view kSessionCookie = "ym_session";

// The requests open to everyone while the lock is on; `path` is the
// clean path. The one place that decides it: a route not named here is
// locked, whoever adds it.
bool isOpenRequest(std::string_view method, std::string_view path);

// The routes whose handlers set the CORS header pair, so that their
// refusals carry it as well.
bool routeHasCors(std::string_view method, std::string_view path);

// The credential of an Authorization value of the Bearer scheme (the
// scheme's name in any case), nullopt for any other value.
std::optional<std::string_view> bearerCredential(std::string_view authorization);

// The values of every cookie named `name` in the Cookie header lines.
std::vector<std::string_view> cookieValues(const std::vector<std::string_view>& lines,
                                           std::string_view name);

// An Origin value naming the host (and port) of `host`, ignoring case.
// "null" and anything unreadable name another host.
bool originIsHost(std::string_view origin, std::string_view host);

// What the lock needs to know of one request.
struct Presented {
  std::string_view method;
  std::string_view path;  // clean
  std::optional<std::string_view> authorization;
  std::vector<std::string_view> sessionIds;  // values of the session cookie
  std::optional<std::string_view> origin;
  std::string_view host;
};
Presented presentedBy(const web::Request& request, std::string& cleanPath);

enum class Verdict {
  Open,           // needs no credential
  Granted,        // the token, or a live session from a page of this host
  Unauthorized,   // no credential, or a wrong one: 401
  ForeignOrigin,  // a live session, but sent from a page of another host: 403
};

// The token and the sessions signed in with it, shared by every request.
struct OperatorLock {
  explicit OperatorLock(std::string_view token) : token(digestOf(token)) {}
  Digest token;
  Sessions sessions;
  SignInAttempts attempts;
};

// Set at start-up when an operator token is configured; null: no lock.
extern std::shared_ptr<OperatorLock> operatorLock;

// A Bearer credential, when there is one, decides alone; otherwise any
// live session named by the cookie, unless the page is another host's.
Verdict judge(OperatorLock& lock, const Presented& request, LockClock::time_point now);

// The lock as a stage in front of `next`; 401 and 403 are answered here.
web::Handler lockedBy(std::shared_ptr<OperatorLock> lock, web::Handler next);

// Every answer of `next` refuses to be shown in another page's frame:
// SameSite and the Origin check keep other pages from using the session,
// not a page of the same site (another port of this host) from framing the
// console and having the operator click in it.
web::Handler unframed(web::Handler next);
inline constexpr std::string_view kUnframedPolicy = "frame-ancestors 'none'";

// A service's answer, whose type is sniffed as the server's own are, is a
// page of the console's origin: one that sniffs as HTML would run with the
// operator's session. With the lock, `next`'s answers are sandboxed: their
// scripts run in an origin of their own, which the session is not sent from.
web::Handler sandboxed(web::Handler next);
inline constexpr std::string_view kSandboxedPolicy =
    "sandbox allow-scripts allow-forms allow-popups; frame-ancestors 'none'";

}  // namespace router
