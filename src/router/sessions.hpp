#pragma once

// What the operator lock remembers between requests: the browser sessions
// signed in with the token, and the wrong tokens each address has sent.
// Both live in memory only, so a restart ends every session.

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace router {

using LockClock = std::chrono::steady_clock;

// A SHA-256 digest. Secrets are compared and looked up by their digest, so
// neither the time of a comparison nor of a lookup tells how much of a
// guess was right.
using Digest = std::array<unsigned char, 32>;
Digest digestOf(std::string_view text);

// True when `a` and `b` are the same text, in a time that depends on
// neither's contents.
bool sameSecret(const Digest& a, std::string_view b);

// 32 random bytes from OpenSSL's generator in base64url without padding
// (43 characters); throws when the generator fails.
std::string newSessionId();

// The signed-in browser sessions, by the digest of their identifier.
class Sessions {
 public:
  static constexpr std::chrono::hours kIdleLimit{12};

  // A new session used now; its identifier goes into the cookie.
  std::string create(LockClock::time_point now);
  // True, and the session counts as used now, when `id` names a session
  // used within the idle limit. A session idle longer has ended.
  bool use(std::string_view id, LockClock::time_point now);
  void end(std::string_view id);
  std::size_t size() const;

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };
  mutable std::mutex mutex_;
  std::unordered_map<Digest, LockClock::time_point, DigestHash> lastUse_;
};

// Wrong sign-in tokens by client address: after kMaxFailures within
// kWindow, the address is refused for kBlock.
class SignInAttempts {
 public:
  static constexpr std::size_t kMaxFailures = 5;
  static constexpr std::chrono::minutes kWindow{1};
  static constexpr std::chrono::minutes kBlock{1};

  // While the address is refused: how long it still is (whole seconds,
  // rounded up, at least 1).
  std::optional<std::chrono::seconds> refusedFor(const std::string& address,
                                                 LockClock::time_point now) const;
  void failed(const std::string& address, LockClock::time_point now);
  void succeeded(const std::string& address);
  std::size_t addresses() const;

 private:
  struct Record {
    // The failures within the window, oldest first (at most kMaxFailures).
    std::array<LockClock::time_point, kMaxFailures> failures{};
    std::size_t count = 0;
    LockClock::time_point refusedUntil{};
  };
  static bool stale(const Record& record, LockClock::time_point now);
  void sweep(LockClock::time_point now);

  mutable std::mutex mutex_;
  std::map<std::string, Record, std::less<>> records_;
  LockClock::time_point lastSweep_{};
};

}  // namespace router
