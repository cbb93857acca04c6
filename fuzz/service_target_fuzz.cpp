// The raw-target cut of forwarding: for a target under "/services/", the
// identifier and the remainder give back the target's tail byte for byte
// (the remainder being "/" when the tail has no slash); for any other
// target the cut still stays inside what it was given.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "router/service_target.hpp"

namespace {

constexpr std::string_view kPrefix = "/services/";

[[noreturn]] void fail(const char* what, std::string_view target,
                       const router::ServiceTarget& cut) {
  // The views are not null-terminated, so each one is printed with its size as the precision; a
  // zero byte still ends the text early.
  std::fprintf(
      stderr,
      "service_target_fuzz: %s\n  target: \"%.*s\"\n  sid: \"%.*s\"\n  remainder: \"%.*s\"\n", what,
      static_cast<int>(target.size()), target.data(), static_cast<int>(cut.sid.size()),
      cut.sid.data(), static_cast<int>(cut.remainder.size()), cut.remainder.data());
  std::abort();
}

// Compares addresses, not text: an equal string stored elsewhere is not inside. An empty part
// passes wherever it points, even at null.
bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  const char* b = whole.data();
  const char* e = whole.data() + whole.size();
  return part.data() >= b && part.data() + part.size() <= e;
}

void check(std::string_view target) {
  const router::ServiceTarget cut = router::cutServiceTarget(target);
  if (!inside(cut.sid, target)) fail("identifier outside the target", target, cut);
  if (cut.sid.find('/') != std::string_view::npos) fail("identifier holds a slash", target, cut);
  if (cut.remainder.empty() || cut.remainder.front() != '/') {
    fail("remainder does not start with a slash", target, cut);
  }
  // A remainder outside the target is accepted only as the lone "/" that stands in for a missing
  // one.
  const bool own = inside(cut.remainder, target);
  if (!own && cut.remainder != "/") fail("remainder outside the target", target, cut);
  if (own && cut.remainder.data() + cut.remainder.size() != target.data() + target.size()) {
    fail("remainder does not run to the end", target, cut);
  }
  if (!target.starts_with(kPrefix)) return;

  const std::string_view rest = target.substr(kPrefix.size());
  // An empty identifier may point anywhere, so its address is not checked.
  if (cut.sid.data() != rest.data() && !cut.sid.empty())
    fail("identifier not right after the prefix", target, cut);
  std::string back(cut.sid);
  if (rest.find('/') == std::string_view::npos) {
    if (cut.remainder != "/" || back != rest)
      fail("tail without a slash not kept whole", target, cut);
  } else {
    // For "a/b" the parts are "a" and "/b". As the identifier holds no slash and the remainder
    // starts with one, a matching join proves the cut was at the first slash.
    back += cut.remainder;
    if (back != rest) fail("identifier and remainder do not give the tail back", target, cut);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);
  // Raw input seldom starts with the prefix, so this second pass makes every input reach the tail
  // checks. The string must outlive the call, since the cut may point into it.
  std::string prefixed(kPrefix);
  prefixed.append(input);
  check(prefixed);
  return 0;
}
