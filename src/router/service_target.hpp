#pragma once

#include <string_view>

namespace router {

// The raw request target of a forwarded request, cut byte for byte: the
// identifier runs from after "/services/" to the next "/" (all the rest when
// there is none, query included); the remainder is from that "/" to the end,
// or "/" when there is none.
struct ServiceTarget {
  std::string_view sid;
  std::string_view remainder;
};

ServiceTarget cutServiceTarget(std::string_view target);

}  // namespace router
