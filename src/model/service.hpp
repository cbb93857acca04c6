/*
 * Declares the service record, a shared header plus four values, and its conversions to and from
 * text.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"

namespace model {

struct Service : Model {
  std::string SName;
  std::string SID;
  std::int64_t NumOfDevs = 0;
  std::string Addr;  // JSON key "Addr"

  // Compares the Model header too, so services that differ only in UpdatedAt are unequal.
  bool operator==(const Service&) const = default;
};

void appendJson(std::string& out, const Service& s);
void appendJson(std::string& out, const std::vector<Service>& list);
std::string printForm(const Service& s);
base::Error decode(std::string_view text, Service& s);

}  // namespace model
