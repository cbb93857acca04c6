/*
 * Issues random session identifiers and keeps, in memory, when each session was last used and
 * which addresses have recently failed to sign in. Sessions are stored under the digest of their
 * identifier, so the identifier itself is handed to the caller and not kept. Callers pass in the
 * current time, and expired entries are dropped during later calls, with no timer involved. Each
 * of the two classes guards its own map with its own mutex.
 */
#include "router/sessions.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

namespace router {

Digest digestOf(std::string_view text) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

bool sameSecret(const Digest& a, std::string_view b) {
  const Digest db = digestOf(b);
  return CRYPTO_memcmp(a.data(), db.data(), a.size()) == 0;
}

std::string newSessionId() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char reason[256] = "unknown error";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw std::runtime_error(std::string("newSessionId: RAND_bytes failed: ") + reason);
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(43);
  unsigned bits = 0;
  int held = 0;
  // Bits collect at the low end of `bits` and leave six at a time; older ones shift out of the top
  // unread. The 256 bits give 42 full characters with 4 bits over.
  for (unsigned char b : bytes) {
    bits = (bits << 8) | b;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(kAlphabet[(bits >> held) & 0x3F]);
    }
  }
  // The 4 leftover bits are padded with two zero bits on the right to make the 43rd character.
  if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 0x3F]);
  return out;
}

std::size_t Sessions::DigestHash::operator()(const Digest& d) const {
  std::size_t h = 0;
  // A digest's bytes are already evenly spread, so its first ones serve as the hash.
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

std::string Sessions::create(LockClock::time_point now) {
  std::string id = newSessionId();
  const Digest key = digestOf(id);
  std::lock_guard lock(mutex_);
  // Sign-ins are rare (each needs the token): the sweep of ended sessions
  // rides on them.
  std::erase_if(lastUse_, [now](const auto& entry) { return now - entry.second > kIdleLimit; });
  lastUse_[key] = now;
  return id;
}

bool Sessions::use(std::string_view id, LockClock::time_point now) {
  const Digest key = digestOf(id);
  std::lock_guard lock(mutex_);
  const auto it = lastUse_.find(key);
  if (it == lastUse_.end()) return false;
  // A session idle for exactly the limit is still alive, as in the sweep in create().
  if (now - it->second > kIdleLimit) {
    lastUse_.erase(it);
    return false;
  }
  it->second = now;
  return true;
}

void Sessions::end(std::string_view id) {
  const Digest key = digestOf(id);
  std::lock_guard lock(mutex_);
  lastUse_.erase(key);
}

std::size_t Sessions::size() const {
  std::lock_guard lock(mutex_);
  return lastUse_.size();
}

bool SignInAttempts::stale(const Record& record, LockClock::time_point now) {
  const bool refused = now < record.refusedUntil;
  // Failures are stored oldest first, so the last one alone decides.
  const bool recent = record.count > 0 && now - record.failures[record.count - 1] < kWindow;
  return !refused && !recent;
}

std::optional<std::chrono::seconds> SignInAttempts::refusedFor(const std::string& address,
                                                               LockClock::time_point now) const {
  LockClock::time_point until{};
  {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(address);
    if (it == records_.end()) return std::nullopt;
    until = it->second.refusedUntil;
  }
  if (now >= until) return std::nullopt;
  // Rounding up keeps a client from retrying early: 59.2 seconds left is reported as 60.
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
  return std::max(left, std::chrono::seconds(1));
}

void SignInAttempts::failed(const std::string& address, LockClock::time_point now) {
  std::lock_guard lock(mutex_);
  Record& r = records_[address];
  // Keep only the failures still within the window, then add this one.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < r.count; ++i) {
    if (now - r.failures[i] < kWindow) r.failures[kept++] = r.failures[i];
  }
  r.count = kept;
  if (r.count == kMaxFailures) {
    std::move(r.failures.begin() + 1, r.failures.end(), r.failures.begin());
    --r.count;
  }
  r.failures[r.count++] = now;
  // Failures at 0, 10, 20, 30 and 40 seconds refuse the address until 100. The count restarts, so
  // a full set of new failures is needed for the next refusal.
  if (r.count == kMaxFailures) {
    r.refusedUntil = now + kBlock;
    r.count = 0;
  }
  // Addresses that have gone quiet are forgotten, at most once a window.
  if (now - lastSweep_ >= kWindow) sweep(now);
}

void SignInAttempts::succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  records_.erase(address);
}

std::size_t SignInAttempts::addresses() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

// The caller must hold mutex_, which cannot be locked twice by one thread.
void SignInAttempts::sweep(LockClock::time_point now) {
  lastSweep_ = now;
  std::erase_if(records_, [now](const auto& entry) { return stale(entry.second, now); });
}

}  // namespace router
