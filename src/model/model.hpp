#pragma once

#include <cstdint>
#include <optional>

#include "base/time.hpp"

namespace model {

// The record header shared by every record kind.
struct Model {
  std::uint64_t ID = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> DeletedAt;  // empty while the row is live

  bool operator==(const Model&) const = default;
};

}  // namespace model
