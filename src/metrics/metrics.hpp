#pragma once

// The process's figures for monitoring, written in the Prometheus text format
// by render(). Counting is cheap enough for every hot path: no lock and no
// allocation; the request figures are kept per thread and summed only when
// the page is made. Any module may count here; this module knows nothing of
// the others.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

// ---- Requests, by route pattern and status -------------------------------

using RouteId = std::uint8_t;
inline constexpr std::size_t kMaxRoutes = 32;

// The id of a route pattern, the same for the same text; made at start-up
// (patterns are few and fixed, so the labels stay bounded). Throws
// std::length_error past kMaxRoutes patterns.
RouteId route(std::string_view pattern);

// One finished request, with the status it was answered with.
void request(RouteId route, int status, std::chrono::nanoseconds elapsed);

// ---- Events of the subsystems ---------------------------------------------

enum class Feed : std::uint8_t { Notification, Discovery };

// Counts one open feed of its kind for as long as it lives.
class OpenFeed {
 public:
  explicit OpenFeed(Feed kind);
  ~OpenFeed();
  OpenFeed(const OpenFeed&) = delete;
  OpenFeed& operator=(const OpenFeed&) = delete;

 private:
  Feed kind_;
};

// How a device's announcement ended: approved and stored, not approved (the
// window ended or the operator said no), or approved but not stored.
enum class Announcement : std::uint8_t { Approved, NotApproved, Failed };
void announced(Announcement outcome);

// How a forward ended: the service answered; no answer (the forwarding
// client's error); no service under that SID; the caller left first.
enum class Forward : std::uint8_t { Answered, Failed, UnknownService, CallerLeft };
void forwarded(Forward outcome);

// How a run of the docker tool ended: exit status 0, another status or a
// signal, or it could not be started.
enum class DockerRun : std::uint8_t { Ok, Failed, NotStarted };
void dockerRan(DockerRun outcome);

// The store: every statement run (and whether it failed), and every time a
// statement had to wait for the database file's lock.
void statementRan(bool failed);
void busyWaited();

// Set from the discovery registry when the page is made.
void setDevicesWaiting(std::size_t count);

// ---- The page ---------------------------------------------------------------

// Every family with its help and type lines, in the text format 0.0.4.
std::string render();

// The content type of the page.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
