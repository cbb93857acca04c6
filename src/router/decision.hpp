#pragma once

#include <optional>
#include <string_view>

#include "json/reader.hpp"

namespace router {

// The text a refused "decision" member is answered with.
inline constexpr std::string_view kBadDecision = R"(decision must be "approve" or "reject")";

// The decision an operator's body carries under "decision" (letter case
// matters, as for "did"): "approve" or no member at all is a yes, "reject" a
// no; any other value is none.
std::optional<bool> approvalDecision(const json::StringMap& msg);

}  // namespace router
